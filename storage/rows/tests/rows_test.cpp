#include <sqlite3.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kit/foundation/nimbar_error.h"
#include "storage/db/database_error.h"
#include "storage/folder/testing.h"
#include "storage/rows/event_rows.h"
#include "storage/rows/image_rows.h"
#include "storage/rows/project_rows.h"
#include "storage/rows/run_rows.h"
#include "storage/rows/stored_column.h"
#include "storage/schema/nimbar_database.h"
#include "kit/unicode/utf8.h"

namespace nimbar::storage {
namespace {

using Code = NimbarError::Code;

const std::string kRunA = "run_01HZX000000000000000000AAA";
const std::string kRunB = "run_01HZX000000000000000000BBB";
const std::string kImage = "img_01HZX000000000000000000III";

class Rows : public ::testing::Test {
 protected:
  testing::TempFolder tmp;
  DataFolder folder = DataFolder::open("/nonexistent-home", (tmp / "data").string(), std::nullopt);
  NimbarDatabase db{folder};

  void TearDown() override { db.close(); }

  template <class Body>
  auto write(Body body) {
    return db.pool().writeSync(std::move(body));
  }
  template <class Body>
  auto read(Body body) {
    return db.pool().readSync(std::move(body));
  }
  std::string text(const std::string& sql) {
    return read([&](Connection& c) { return c.query(sql).text().value_or("NULL"); });
  }
};

template <class F>
NimbarError nimbarErrorOf(F&& f) {
  try {
    f();
  } catch (const NimbarError& e) {
    return e;
  }
  ADD_FAILURE() << "no NimbarError";
  return NimbarError(Code::notFound, "");
}

RunID runId(const std::string& text) { return *RunID::fromRawValue(text); }

nimbar::Run fullRun() {
  nimbar::Run r;
  r.id = runId(kRunA);
  r.projectId = "p1";
  r.agentId = "claude-code";
  r.agentVersion = "1.2";
  r.vmId = VMID("not-a-vm-form");
  r.state = RunState::completed;
  r.exitCode = -9;
  r.startedAt = -5;
  r.endedAt = std::numeric_limits<std::int64_t>::max();
  r.cwd = "/work";
  r.argv = {"claude", "--x=a/b", ""};
  r.imageId = AnyImageID::fromRawValue(kImage);
  r.imageVersion = 3;
  r.imageDigest = "d";
  r.profile = "strict";
  r.filesystemMode = FilesystemMode::direct;
  r.guestUser = GuestUser("someone");
  r.guestUid = 1000;
  r.guestPrivileged = true;
  r.networkMode = NetworkMode::agentMcp;
  r.changeApply = ChangeApplyMode::automatic;
  r.changeStatus = RunChangeStatus::direct;
  r.snapshotTaken = true;
  r.effectiveConfig = RecordJSON(RecordJSON::Object{{"k", RecordJSON(1.5)}});
  r.configOrigins = RecordJSON(RecordJSON::Array{RecordJSON("a"), RecordJSON(nullptr)});
  r.configHash = "h";
  r.coverage = RecordJSON(true);
  r.gapCount = 2;
  r.chainHead = "c";
  r.stats = RecordJSON(RecordJSON::Object{{"model", RecordJSON("m")}});
  r.title = "t";
  r.pinned = true;
  r.resumeOf = "anything";
  r.agentSessionId = "s";
  r.diskBytes = 1;
  r.diskApparentBytes = 2;
  r.diskMeasuredAt = 3;
  r.cleanedAt = 4;
  return r;
}

Event event(const std::string& run, std::int64_t id, std::string summary) {
  Event e;
  e.runId = runId(run);
  e.id = id;
  e.ts = id * 10;
  e.kind = EventKind::tool;
  e.source = EventSource::agentHook;
  e.trust = Trust::agent;
  e.summary = std::move(summary);
  return e;
}

TEST_F(Rows, RecordsReadBackAsWritten) {
  Project project{"p1", "/Users/u/Proj", "Proj", "16777220", "123", "ch", true, 5, std::nullopt};
  Image image{kImage, ImageKind::project, std::nullopt, "p1", "codex", GuestOS::linux, 2, "key", "dg", "base_x", 4,
              "cfg", ImageState::superseded, true, "/img", 99, 7, "build_1",
              RecordJSON(RecordJSON::Object{{"b", RecordJSON(1)}, {"a", RecordJSON("x/y")}})};
  ImageBuild build{"build_1", ImageKind::base, std::nullopt, "a", "def", BuildTrigger::guestUpdate,
                   BuildState::interrupted, "k", 1, 2, "step", "blob", kImage};
  VM vm{VMID("vm-001"), VMKind::warm, AnyImageID::fromRawValue(kImage), GuestOS::macos,
        RecordJSON(RecordJSON::Object{{"cpus", RecordJSON(2)}}), VMState::stopping, runId(kRunA), "b", 1, 2, 3, 4};
  VM bare{VMID("x"), VMKind::run, std::nullopt, GuestOS::linux, std::nullopt, VMState::booting, std::nullopt,
          std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt};
  VM nullProfile = bare;
  nullProfile.id = VMID("y");
  nullProfile.profile = RecordJSON(nullptr);
  nimbar::Run run = fullRun();
  nimbar::Run minimal;
  minimal.id = runId(kRunB);
  minimal.projectId = "p1";
  Event full = event(kRunA, 1, "s");
  full.endTs = 11;
  full.parentId = 0;
  full.toolUseId = "tu";
  full.status = EventStatus::running;
  full.attrs = RecordJSON(RecordJSON::Object{{"host", RecordJSON("a.example")}, {"bytesUp", RecordJSON(3)}});
  full.blobs = RecordJSON(RecordJSON::Array{RecordJSON("h")});
  full.prevHash = "p";
  full.hash = "q";

  write([&](Connection& c) {
    insertProject(c, project);
    c.insert(imageRows, image);
    c.insert(imageBuildRows, build);
    for (const VM& v : {vm, bare, nullProfile}) c.insert(vmRows, v);
    c.insert(runRows, run);
    c.insert(runRows, minimal);
    insertEvent(c, full, std::nullopt);
  });
  read([&](Connection& c) {
    EXPECT_EQ(projectWithId(c, "p1"), project);
    EXPECT_EQ(projectAtPath(c, "/Users/u/Proj"), project);
    EXPECT_EQ(c.fetch(imageRows, kImage), image);
    EXPECT_EQ(c.fetch(imageBuildRows, "build_1"), build);
    EXPECT_EQ(c.fetch(vmRows, "vm-001"), vm);
    EXPECT_EQ(c.fetch(vmRows, "x"), bare);
    VM nullRead = bare;
    nullRead.id = VMID("y");
    EXPECT_EQ(c.fetch(vmRows, "y"), nullRead) << "a null profile reads as none";
    EXPECT_EQ(c.fetch(runRows, kRunA), run);
    EXPECT_EQ(c.fetch(runRows, kRunB), minimal);
    EXPECT_EQ(c.fetch(eventRows, kRunA, 1), full);
    return 0;
  });
  // Sorted keys, a plain slash, no spaces; the profile of a VM without one is the text null.
  EXPECT_EQ(text("SELECT manifest FROM images"), "{\"a\":\"x/y\",\"b\":1}");
  EXPECT_EQ(text("SELECT group_concat(profile, '|') FROM vms WHERE id IN ('x', 'y')"), "null|null");
  EXPECT_EQ(text("SELECT argv FROM runs WHERE id = '" + kRunB + "'"), "[]");
  EXPECT_EQ(text("SELECT argv FROM runs WHERE id = '" + kRunA + "'"), "[\"claude\",\"--x=a/b\",\"\"]");
  EXPECT_EQ(text("SELECT coalesce(changeApply, 'NULL') FROM runs WHERE id = '" + kRunB + "'"), "NULL");
  EXPECT_EQ(text("SELECT attrs FROM events"), "{\"bytesUp\":3,\"host\":\"a.example\"}");
}

TEST_F(Rows, DamagedRowsFailWithTheirColumn) {
  write([&](Connection& c) {
    insertProject(c, Project{"p1", "/p", "p", std::nullopt, std::nullopt, std::nullopt, false, 1, std::nullopt});
    c.insert(imageRows, Image{.id = kImage, .imageKey = "k", .path = "/i"});
    c.insert(vmRows, VM{.id = VMID("vm-001")});
    c.insert(runRows, nimbar::Run{.id = runId(kRunA), .projectId = "p1"});
    insertEvent(c, event(kRunA, 1, "s"), std::nullopt);
  });
  const std::string damaged = "A database row is damaged: column ";
  struct Case {
    std::string change;
    std::function<void(Connection&)> readBack;
    std::string message;  // empty: the access layer's decoding error
  } cases[] = {
      {"UPDATE images SET manifest = 'not json'", [](Connection& c) { c.fetch(imageRows, kImage); },
       damaged + "manifest is not the JSON it should be."},
      {"UPDATE vms SET state = 'Running'", [](Connection& c) { c.fetch(vmRows, "vm-001"); },
       damaged + "state holds the unknown value \"Running\"."},
      {"UPDATE vms SET runId = '" + kImage + "', state = 'running'", [](Connection& c) { c.fetch(vmRows, "vm-001"); },
       damaged + "runId holds \"" + kImage + "\", which is not a run id."},
      {"UPDATE vms SET imageId = '" + kRunA + "', runId = NULL", [](Connection& c) { c.fetch(vmRows, "vm-001"); },
       damaged + "imageId holds \"" + kRunA + "\", which is no image id."},
      {"UPDATE vms SET imageId = NULL, profile = '{'", [](Connection& c) { c.fetch(vmRows, "vm-001"); },
       damaged + "profile is not the JSON it should be."},
      {"UPDATE runs SET argv = '{\"a\":1}'", [](Connection& c) { c.fetch(runRows, kRunA); },
       damaged + "argv is not the JSON it should be."},
      {"UPDATE runs SET argv = '[]', changeApply = 'Manual'", [](Connection& c) { c.fetch(runRows, kRunA); },
       damaged + "changeApply holds the unknown value \"Manual\"."},
      // Ids come first: a bad id wins over the bad mode already in the row.
      {"UPDATE runs SET id = 'x_1'", [](Connection& c) { c.fetch(runRows, "x_1"); },
       damaged + "id holds \"x_1\", which is not a run id."},
      {"UPDATE events SET runId = 'run_x'", [](Connection& c) { c.fetch(eventRows, "run_x", 1); },
       damaged + "runId holds \"run_x\", which is not a run id."},
      {"UPDATE events SET runId = '" + kRunA + "', attrs = '[1,'", [](Connection& c) { c.fetch(eventRows, kRunA, 1); },
       damaged + "attrs is not the JSON it should be."},
      {"", [](Connection& c) { c.query("SELECT id, path, name, createdAt FROM projects").one(readProject); }, ""},
      {"", [](Connection& c) { c.query("SELECT *, NULL AS configValid FROM (SELECT id, path, name, volumeId, fileId, "
                                       "configHash, createdAt, lastRunAt FROM projects)").one(readProject); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change + c.message);
    if (!c.change.empty()) write([&](Connection& conn) { conn.execute(c.change); });
    try {
      read([&](Connection& conn) {
        c.readBack(conn);
        return 0;
      });
      ADD_FAILURE() << "read back";
    } catch (const NimbarError& e) {
      EXPECT_EQ(e.code(), Code::internal);
      EXPECT_EQ(e.message(), c.message);
    } catch (const RowDecodingError& e) {
      EXPECT_EQ(c.message, "") << e.what();
    }
  }
  // Booleans: any non-zero integer is true.
  write([](Connection& c) { c.execute("UPDATE projects SET configValid = 5"); });
  EXPECT_TRUE(read([](Connection& c) { return projectWithId(c, "p1")->configValid; }));
}

TEST_F(Rows, NullArgvAndProfileReadAsEmpty) {
  write([&](Connection& c) {
    c.execute("INSERT INTO runs (id, projectId, agentId, state, cwd, argv, profile, filesystemMode, guestUser, networkMode)"
              " VALUES (?, 'p', 'a', 'queued', '/', '[]', NULL, 'isolated', 'agent', 'open')", kRunA);
  });
  // argv is NOT NULL in the table; a row written by an older writer may still lack it in a view.
  const nimbar::Run run = read([](Connection& c) {
    return *c.query("SELECT *, NULL AS argv FROM (SELECT id, projectId, agentId, agentVersion, vmId, state, exitCode, "
                    "startedAt, endedAt, cwd, imageId, imageVersion, imageDigest, profile, filesystemMode, guestUser, "
                    "guestUid, guestPrivileged, networkMode, changeApply, changeStatus, snapshotTaken, effectiveConfig, "
                    "configOrigins, configHash, coverage, gapCount, chainHead, stats, title, pinned, resumeOf, "
                    "agentSessionId, diskBytes, diskApparentBytes, diskMeasuredAt, cleanedAt FROM runs)")
                .one(readRun);
  });
  EXPECT_TRUE(run.argv.empty());
  EXPECT_EQ(run.profile, "");
  EXPECT_EQ(run.guestUser, GuestUser::agent);
}

TEST_F(Rows, JsonThatCannotBeWrittenFailsWithTheColumnAndWritesNothing) {
  Event bad = event(kRunA, 1, "s");
  bad.attrs = RecordJSON(RecordJSON::Object{{"name", RecordJSON(std::string("caf\xe9"))}});
  const auto e1 = nimbarErrorOf([&] { write([&](Connection& c) { insertEvent(c, bad, std::nullopt); }); });
  EXPECT_EQ(e1.code(), Code::internal);
  EXPECT_EQ(e1.message(), "A database row could not be written: column attrs holds a value that cannot be written as JSON.");
  nimbar::Run run = fullRun();
  run.stats = RecordJSON(std::numeric_limits<double>::infinity());
  const auto e2 = nimbarErrorOf([&] { write([&](Connection& c) { c.insert(runRows, run); }); });
  EXPECT_EQ(e2.message(), "A database row could not be written: column stats holds a value that cannot be written as JSON.");
  EXPECT_EQ(read([](Connection& c) {
              return *c.query("SELECT (SELECT COUNT(*) FROM events) + (SELECT COUNT(*) FROM events_fts) + "
                              "(SELECT COUNT(*) FROM runs)").int64();
            }),
            0);
}

TEST_F(Rows, LongSummariesWithCombiningMarksAndBadBytesAgreeEverywhere) {
  std::string combining, broken;
  for (int i = 0; i < 125; ++i) combining += "e\xcc\x81";        // 250 scalars: e + COMBINING ACUTE
  for (int i = 0; i < 63; ++i) broken += "\xff" "a\xe2\x82" "b";  // 252 scalars: a bad byte, a cut-off sequence
  int id = 0;
  for (const std::string& raw : {combining, broken}) {
    Event e = event(kRunA, ++id, storableSummary(raw));
    write([&](Connection& c) { insertEvent(c, e, std::string("body \xfe text")); });
    const auto [stored, length, fts, content] = read([&](Connection& c) {
      std::string s = *c.query("SELECT summary FROM events WHERE id = ?", id).text();
      std::int64_t n = *c.query("SELECT length(summary) FROM events WHERE id = ?", id).int64();
      std::string f = *c.query("SELECT summary FROM events_fts WHERE eventId = ?", id).text();
      std::string t = *c.query("SELECT content FROM events_fts WHERE eventId = ?", id).text();
      return std::tuple(s, n, f, t);
    });
    EXPECT_EQ(length, 200);
    EXPECT_TRUE(unicode::isValidUTF8(stored));
    EXPECT_EQ(stored, e.summary);
    EXPECT_EQ(fts, stored);
    EXPECT_EQ(content, "body \xef\xbf\xbd text");
    const Event back = read([&](Connection& c) { return *c.fetch(eventRows, kRunA, id); });
    EXPECT_NO_THROW(encodeJSON(back));
  }
  // A summary that is not UTF-8 handed straight to the writer is stored repaired, not refused.
  Event direct = event(kRunA, 9, "a\xffz");
  write([&](Connection& c) { insertEvent(c, direct, std::nullopt); });
  EXPECT_EQ(text("SELECT summary FROM events WHERE id = 9"), "a\xef\xbf\xbdz");
  EXPECT_EQ(storableSummary(combining), combining.substr(0, 300));
}

TEST_F(Rows, SearchTakesTheTextAsOnePhrase) {
  write([&](Connection& c) {
    insertEvent(c, event(kRunB, 2, "foo or bar here"), std::nullopt);
    insertEvent(c, event(kRunB, 1, "nothing"), std::string("and then foo OR bar"));
    insertEvent(c, event(kRunA, 5, "foo bar"), std::string("bar foo"));
    insertEvent(c, event(kRunA, 6, "say hi"), std::nullopt);
    insertEvent(c, event(kRunA, 7, "he said \"say hi\" twice"), std::nullopt);
    insertEvent(c, event(kRunA, 8, "NEAR(a b) col:x pre*"), std::nullopt);
  });
  const auto ids = [&](std::string_view text, std::optional<std::string> run = std::nullopt, std::int64_t limit = 100) {
    return read([&](Connection& c) {
      std::vector<std::string> out;
      std::optional<RunID> id;
      if (run) id = runId(*run);
      for (const Event& e : searchEvents(c, text, id, limit)) out.push_back(e.runId.rawValue().substr(27) + std::to_string(e.id));
      return out;
    });
  };
  EXPECT_EQ(ids("foo OR bar"), (std::vector<std::string>{"BBB1", "BBB2"}));
  EXPECT_EQ(ids("foo OR bar", kRunB, 1), (std::vector<std::string>{"BBB1"}));
  EXPECT_EQ(ids("foo OR bar", kRunA), std::vector<std::string>{});
  EXPECT_EQ(ids("foo", std::nullopt, 0), std::vector<std::string>{});
  EXPECT_EQ(ids("foo"), (std::vector<std::string>{"AAA5", "BBB1", "BBB2"}));
  EXPECT_EQ(ids("\"say hi\""), (std::vector<std::string>{"AAA6", "AAA7"}));
  EXPECT_EQ(ids("NEAR(a b)"), (std::vector<std::string>{"AAA8"}));
  EXPECT_EQ(ids("col:x pre*"), (std::vector<std::string>{"AAA8"}));
  EXPECT_EQ(ids("pre"), (std::vector<std::string>{"AAA8"}));
  EXPECT_EQ(ids("pr"), std::vector<std::string>{}) << "no prefix matching";
}

TEST_F(Rows, ASecondEventWithTheSameNumberLeavesTheFirst) {
  write([&](Connection& c) { insertEvent(c, event(kRunA, 1, "first"), std::string("one")); });
  try {
    write([&](Connection& c) { insertEvent(c, event(kRunA, 1, "second"), std::string("two")); });
    ADD_FAILURE() << "stored";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  EXPECT_EQ(text("SELECT group_concat(summary || '/' || content) FROM events_fts"), "first/one");
  EXPECT_EQ(text("SELECT group_concat(summary) FROM events"), "first");
}

TEST_F(Rows, ProjectQueriesCompareExactlyAndReportMissingProjects) {
  const Project p{"p1", "/Users/u/Proj", "Proj", std::nullopt, std::nullopt, std::nullopt, false, 1, std::nullopt};
  write([&](Connection& c) { insertProject(c, p); });
  EXPECT_THROW(write([&](Connection& c) { insertProject(c, Project{.id = "p2", .path = p.path, .name = "other"}); }),
               DatabaseError);
  read([&](Connection& c) {
    EXPECT_EQ(projectAtPath(c, "/users/u/proj"), std::nullopt);
    EXPECT_EQ(projectAtPath(c, "/Users/u/Proj/"), std::nullopt);
    EXPECT_EQ(projectWithId(c, "p2"), std::nullopt);
    EXPECT_EQ(projectAtPath(c, p.path), p);
    return 0;
  });
  write([&](Connection& c) {
    touchProject(c, "p1", 7);
    touchProject(c, "p1", 7);  // unchanged values still count as the row changed
    setProjectIdentity(c, "p1", "16777220", std::nullopt);
  });
  const Project after = read([](Connection& c) { return *projectWithId(c, "p1"); });
  EXPECT_EQ(after.lastRunAt, 7);
  EXPECT_EQ(after.volumeId, "16777220");
  for (const auto& update : std::vector<std::function<void(Connection&)>>{
           [](Connection& c) { touchProject(c, "nope", 1); },
           [](Connection& c) { setProjectIdentity(c, "nope", "1", "2"); }}) {
    const auto e = nimbarErrorOf([&] { write(update); });
    EXPECT_EQ(e.code(), Code::notFound);
    EXPECT_EQ(e.message(), "The project nope does not exist.");
  }
}

}  // namespace
}  // namespace nimbar::storage

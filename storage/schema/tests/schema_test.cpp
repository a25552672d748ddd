#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/db/connection.h"
#include "storage/db/database_error.h"
#include "storage/schema/migrations.h"
#include "storage/schema/nimbar_database.h"
#include "storage/schema/tests/schema_test_support.h"

namespace nimbar::storage {
namespace {

namespace fs = std::filesystem;
using schematest::firstMigrations;
using schematest::Folder;
using schematest::readBytes;
using schematest::schemaListing;

const fs::path kListing = fs::path(NIMBAR_SOURCE_DIR) / "storage/schema/tests/testdata/schema_v10.txt";

std::string listingOf(NimbarDatabase& db) {
  return db.pool().readSync([](Connection& c) { return schemaListing(c); });
}

TEST(Schema, MatchesTheCheckedInListing) {
  Folder f;
  NimbarDatabase db(f.data);
  const std::string listing = listingOf(db);
  db.close();
  if (std::getenv("NIMBAR_UPDATE_TESTDATA")) std::ofstream(kListing) << listing;
  EXPECT_EQ(listing, readBytes(kListing)) << "set NIMBAR_UPDATE_TESTDATA=1 to write the new listing after review";
  EXPECT_EQ(Migrations::all().size(), static_cast<std::size_t>(SchemaVersion::current));
}

// Each statement runs in a write of its own on a database at version 10, which holds the project
// p1, the run run_1 and the golden image cimg_1 (0.1.0 of p1 and agent a).
TEST(Schema, ConstraintsAcceptAndRefuse) {
  Folder f;
  NimbarDatabase db(f.data);
  db.pool().writeSync([](Connection& c) {
    c.executeScript(
        "INSERT INTO projects (id, path, name, createdAt) VALUES ('p1', '/p1', 'a', 1);"
        "INSERT INTO runs (id, projectId, agentId, state, cwd, argv, filesystemMode, guestUser, networkMode)"
        "  VALUES ('run_1', 'p1', 'a', 'running', '/', '[]', 'isolated', 'agent', 'open');"
        "INSERT INTO custom_images (id, projectId, projectPath, agentId, guest, baseImageId, major, minor, patch, digest,"
        "  sizeBytes, path, state, createdAt, buildId) VALUES ('cimg_1', 'p1', '/p1', 'a', 'linux', 'b', 0, 1, 0, 'd',"
        "  0, '/x', 'ready', 1, 'build_1');");
  });
  const std::string s200(200, 'x'), s201(201, 'x');
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "\xc3\xa9";  // 200 characters, 400 bytes
  const auto event = [](const std::string& id, const std::string& kind, const std::string& summary) {
    return "INSERT INTO events (runId, id, ts, kind, source, trust, summary, status) VALUES ('run_1', " + id + ", 1, '" +
           kind + "', 'host.vm', 'host', '" + summary + "', 'ok')";
  };
  const auto image = [](const std::string& id, const std::string& version, const std::string& tag) {
    return "INSERT INTO custom_images (id, projectId, projectPath, agentId, guest, baseImageId, major, minor, patch, tag,"
           " digest, sizeBytes, path, state, createdAt, buildId) VALUES ('" + id + "', 'p1', '/p1', 'a', 'linux', 'b', " +
           version + ", " + tag + ", 'd', 0, '/x', 'ready', 1, 'build_1')";
  };
  const auto choice = [](const std::string& agent, const std::string& value) {
    return "INSERT INTO custom_image_choices (projectId, agentId, choice) VALUES ('p1', '" + agent + "', '" + value + "')";
  };
  const auto member = [](const std::string& agent) {
    return "INSERT INTO memory_links (linkId, projectId, agentId, createdAt) VALUES ('mlink_1', 'p1', '" + agent + "', 1)";
  };
  const auto proposal = [](const std::string& id, const std::string& path, const std::string& text, int tokenLike) {
    return "INSERT INTO memory_proposals (id, linkId, runId, projectId, agentId, path, baseHash, text, textHash, tokenLike,"
           " state, createdAt) VALUES ('" + id + "', 'mlink_1', 'run_1', 'p1', 'a', '" + path + "', 'h', " + text +
           ", 'h', " + std::to_string(tokenLike) + ", 'open', 1)";
  };
  struct Case {
    std::string sql;
    bool accepted;
  } cases[] = {
      {event("1", "system", s200), true},
      {event("2", "system", e200), true},
      {event("3", "system", s201), false},
      {event("4", "advisor", "a"), true},
      {event("5", "Advisor", "a"), false},
      {"INSERT INTO events (runId, id, ts, kind, source, trust, summary, status) VALUES ('run_1', 6, 1, 'net', 'host.vm',"
       " 'root', 's', 'ok')", false},
      {event("1", "system", "again"), false},
      {image("cimg_t1", "0, 1, 1", "'v1.2'"), true},
      {image("cimg_t2", "0, 1, 2", "'a'"), true},
      {image("cimg_t3", "0, 1, 3", "'1-rc_2'"), true},
      {image("cimg_t4", "0, 1, 4", "'" + std::string(32, 'z') + "'"), true},
      {image("cimg_t5", "0, 1, 5", "NULL"), true},
      {image("cimg_t6", "0, 1, 6", "''"), false},
      {image("cimg_t7", "0, 1, 7", "'-a'"), false},
      {image("cimg_t8", "0, 1, 8", "'.a'"), false},
      {image("cimg_t9", "0, 1, 9", "'A1'"), false},
      {image("cimg_ta", "0, 1, 10", "'a..b'"), false},
      {image("cimg_tb", "0, 1, 11", "'a/b'"), false},
      {image("cimg_tc", "0, 1, 12", "'" + std::string(33, 'z') + "'"), false},
      {image("cimg_v1", "0, 0, 0", "NULL"), false},
      {image("cimg_v2", "0, 0, 1", "NULL"), true},
      {image("cimg_v3", "1, 0, 1", "NULL"), false},
      {image("cimg_v4", "0, 1, 0", "NULL"), false},
      {image("img_v5", "0, 2, 0", "NULL"), false},
      {choice("a", "newest"), true},
      {choice("b", "none"), true},
      {choice("c", "tag:x"), true},
      {choice("d", "tag:"), false},
      {choice("e", "latest"), false},
      {member(std::string(64, 'a')), true},
      {member(std::string(65, 'a')), false},
      {member(""), false},
      {proposal("mprop_1", "notes.md", "'t'", 0), true},
      {proposal("mprop_2", "a/b.md", "'t'", 0), false},
      {proposal("mprop_3", ".hidden", "'t'", 0), false},
      {proposal("mprop_4", std::string(129, 'n'), "'t'", 0), false},
      {proposal("mprop_5", std::string(128, 'n'), "'t'", 1), true},
      {proposal("mprop_6", "big.md", "printf('%.*c', 65536, 'x')", 0), true},
      {proposal("mprop_7", "big.md", "printf('%.*c', 65537, 'x')", 0), false},
      {proposal("mprop_8", "wide.md", "replace(printf('%.*c', 32769, 'x'), 'x', char(233))", 0), false},
      {proposal("mprop_9", "token.md", "'t'", 2), false},
      {proposal("prop_10", "id.md", "'t'", 0), false},
      {"INSERT INTO credentials (id, label, header, format, hosts, createdAt, kind) VALUES ('c', 'l', 'h', 'f', '[]', 1,"
       " 'bearer')", false},
      {"DELETE FROM projects WHERE id = 'p1'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      db.pool().writeSync([&](Connection& conn) { conn.execute(c.sql); });
      EXPECT_TRUE(c.accepted) << "stored";
    } catch (const DatabaseError& e) {
      EXPECT_FALSE(c.accepted) << e.what();
      EXPECT_EQ(e.primaryCode(), 19 /* SQLITE_CONSTRAINT */) << e.what();
    }
  }
  db.close();
}

TEST(Schema, AdvisorEventsOnlyFromVersionSeven) {
  for (std::size_t version : {6u, 7u}) {
    Folder f;
    NimbarDatabase db(f.data, firstMigrations(version));
    const bool stored = [&] {
      try {
        db.pool().writeSync([](Connection& c) {
          c.execute("INSERT INTO events (runId, id, ts, kind, source, trust, summary, status) VALUES ('run_1', 1, 1,"
                    " 'advisor', 'host.vm', 'host', 's', 'ok')");
        });
        return true;
      } catch (const DatabaseError&) {
        return false;
      }
    }();
    EXPECT_EQ(stored, version == 7) << version;
    db.close();
  }
}

TEST(Schema, MigrationsTwoAndEightFixOldRows) {
  Folder f;
  {
    NimbarDatabase db(f.data, firstMigrations(1));
    db.pool().writeSync([](Connection& c) {
      c.executeScript(
          "INSERT INTO credentials (id, label, header, format, hosts, createdAt) VALUES"
          " ('basic', 'l', 'authorization', 'Basic {secret}', '[]', 1),"
          " ('upper', 'l', 'Authorization', 'Basic {secret}', '[]', 1),"
          " ('bearer', 'l', 'authorization', 'Bearer {secret}', '[]', 1);"
          "INSERT INTO images (id, kind, projectId, agentId, guest, version, imageKey, state, path) VALUES"
          " ('base_a', 'base', NULL, NULL, 'linux', 1, 'k', 'ready', '/a'),"
          " ('base_b', 'base', NULL, 'codex', 'linux', 1, 'k', 'ready', '/b'),"
          " ('img_c', 'project', 'p', NULL, 'linux', 1, 'k', 'ready', '/c');");
    });
    db.close();
  }
  NimbarDatabase db(f.data);
  const auto rows = db.pool().readSync([](Connection& c) {
    std::vector<std::string> out;
    c.query("SELECT id, kind, placeholderPrefix FROM credentials ORDER BY id").each([&](const Row& r) {
      out.push_back(r.text("id") + " " + r.text("kind") + " " + r.text("placeholderPrefix"));
    });
    c.query("SELECT id, agentId FROM images ORDER BY id").each([&](const Row& r) {
      out.push_back(r.text("id") + " " + r.optionalText("agentId").value_or("NULL"));
    });
    return out;
  });
  EXPECT_EQ(rows, (std::vector<std::string>{"basic basic nbx_ph_", "bearer header nbx_ph_", "upper header nbx_ph_",
                                            "base_a claude-code", "base_b codex", "img_c NULL"}));
  db.close();
}

// From every older version to the newest: the rows of events survive the rebuild of migration 7,
// the file stays sound, and the schema ends exactly like a new database's.
TEST(Schema, MigratesFromEveryOlderVersion) {
  Folder fresh;
  NimbarDatabase newest(fresh.data);
  const std::string expected = listingOf(newest);
  newest.close();

  for (std::size_t from = 1; from < Migrations::all().size(); ++from) {
    SCOPED_TRACE(from);
    Folder f;
    {
      NimbarDatabase db(f.data, firstMigrations(from));
      db.pool().writeSync([](Connection& c) {
        for (int i = 1; i <= 3; ++i)
          c.execute("INSERT INTO events (runId, id, ts, endTs, kind, source, trust, parentId, toolUseId, summary, status,"
                    " attrs, blobs, prevHash, hash) VALUES ('run_b', ?, ?, NULL, 'tool', 'agent.hook', 'agent', 1, 'tu',"
                    " 'say hi', 'ok', '{\"a\":1}', NULL, 'p', 'h')", i, i * 10);
        c.execute("INSERT INTO events (runId, id, ts, kind, source, trust, summary, status) VALUES ('run_a', 9, 1, 'gap',"
                  " 'host.vm', 'host', 'x', 'error')");
      });
      db.close();
    }
    NimbarDatabase db(f.data);
    EXPECT_EQ(db.migration(), (Migrations::Outcome{static_cast<std::int64_t>(from), 10, Migrations::backupURL(f.file(), static_cast<std::int64_t>(from))}));
    const auto [events, integrity] = db.pool().readSync([](Connection& c) {
      std::string rows;
      c.query("SELECT * FROM events ORDER BY rowid").each([&](const Row& r) {
        rows += r.text("runId") + "/" + std::to_string(r.int64("id")) + "/" + std::to_string(r.int64("ts")) + "/" +
                r.text("summary") + "/" + r.optionalText("attrs").value_or("-") + "/" +
                r.optionalText("hash").value_or("-") + ";";
      });
      return std::pair(rows, c.query("PRAGMA integrity_check").text().value_or(""));
    });
    EXPECT_EQ(integrity, "ok");
    // Migration 7 copies in key order, so run_a's row comes first from then on.
    const std::string a = "run_a/9/1/x/-/-;", b = "run_b/1/10/say hi/{\"a\":1}/h;run_b/2/20/say hi/{\"a\":1}/h;run_b/3/30/say hi/{\"a\":1}/h;";
    EXPECT_EQ(events, from < 7 ? a + b : b + a);
    EXPECT_EQ(listingOf(db), expected);
    db.close();
  }
}

}  // namespace
}  // namespace nimbar::storage

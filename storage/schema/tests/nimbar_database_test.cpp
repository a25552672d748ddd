#include "storage/schema/nimbar_database.h"

#include <sqlite3.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "kit/foundation/nimbar_error.h"
#include "storage/db/connection.h"
#include "storage/db/database_error.h"
#include "storage/schema/tests/schema_test_support.h"

namespace nimbar::storage {
namespace {

namespace fs = std::filesystem;
using Code = NimbarError::Code;
using schematest::firstMigrations;
using schematest::Folder;
using schematest::readBytes;
using schematest::userVersion;

// A database that Nimbar did not make: plain journal mode, a table or not, any user version.
void plainDatabase(const fs::path& file, std::int64_t version, bool withTable) {
  Connection c(file.string(), {});
  if (withTable) c.executeScript("CREATE TABLE other (x); INSERT INTO other VALUES (1);");
  c.executeScript("PRAGMA user_version = " + std::to_string(version));
  c.close();
}

void nimbarDatabase(const Folder& f, std::size_t version) {
  NimbarDatabase db(f.data, firstMigrations(version));
  db.close();
}

bool processHasOpen(const fs::path& file) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == file) return true;
  }
  return false;
}

struct Refusal {
  Code code;
  std::string message;  // "{path}" stands for the database file's path
};
using Expected = std::variant<Migrations::Outcome, Refusal>;

TEST(NimbarDatabase, OpensOrRefusesEachStartState) {
  const std::vector<Migration> misnumbered = {Migrations::all()[0], Migrations::all()[1], {4, "SELECT 1"}};
  const std::string notOurs =
      "The file at {path} is not an Nimbar database. Nimbar does not open it; move it away to start with a new database.";
  struct Case {
    const char* name;
    std::function<void(const Folder&)> setUp;
    std::vector<Migration> migrations;
    Expected expected;
  } cases[] = {
      {"no file", [](const Folder&) {}, Migrations::all(), Migrations::Outcome{0, 10, std::nullopt}},
      {"empty file", [](const Folder& f) { std::ofstream(f.file()); }, Migrations::all(), Migrations::Outcome{0, 10, std::nullopt}},
      {"50 bytes", [](const Folder& f) { std::ofstream(f.file()) << std::string(50, 'x'); }, Migrations::all(),
       Refusal{Code::invalidState, notOurs}},
      {"100-byte text", [](const Folder& f) { std::ofstream(f.file()) << std::string(100, 'a'); }, Migrations::all(),
       Refusal{Code::invalidState, notOurs}},
      {"tables without version", [](const Folder& f) { plainDatabase(f.file(), 0, true); }, Migrations::all(),
       Refusal{Code::invalidState,
               "The database at {path} has tables but no schema version. It was not made by this version of Nimbar, "
               "and Nimbar does not open it."}},
      {"version 10", [](const Folder& f) { nimbarDatabase(f, 10); }, Migrations::all(), Migrations::Outcome{10, 10, std::nullopt}},
      {"version 11", [](const Folder& f) { plainDatabase(f.file(), 11, true); }, Migrations::all(),
       Refusal{Code::invalidState,
               "The database at {path} has schema version 11, but this version of Nimbar knows only up to version 10. "
               "It was made by a newer Nimbar. Nimbar does not open it; install that newer version again."}},
      // Kept as specified: SQLite's user version is signed, and a negative one is not refused.
      {"negative version", [](const Folder& f) { plainDatabase(f.file(), -3, false); }, Migrations::all(),
       Migrations::Outcome{-3, 10, std::nullopt}},
      {"misnumbered list", [](const Folder&) {}, misnumbered,
       Refusal{Code::internal, "The database migrations are numbered wrongly: migration 3 has version 4."}},
      {"empty list, new file", [](const Folder&) {}, {}, Migrations::Outcome{0, 0, std::nullopt}},
      {"empty list, version 1", [](const Folder& f) { nimbarDatabase(f, 1); }, {},
       Refusal{Code::invalidState,
               "The database at {path} has schema version 1, but this version of Nimbar knows only up to version 0. "
               "It was made by a newer Nimbar. Nimbar does not open it; install that newer version again."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    c.setUp(f);
    const bool existed = fs::exists(f.file());
    const std::string before = readBytes(f.file());
    if (const auto* outcome = std::get_if<Migrations::Outcome>(&c.expected)) {
      NimbarDatabase db(f.data, c.migrations);
      EXPECT_EQ(db.migration(), *outcome);
      EXPECT_EQ(db.url(), f.file());
      db.close();
      EXPECT_EQ(userVersion(f.file()), outcome->toVersion);
      for (const auto& e : fs::directory_iterator(f.data.root()))
        EXPECT_FALSE(e.path().extension() == ".bak") << e.path();
    } else {
      const auto& refusal = std::get<Refusal>(c.expected);
      try {
        NimbarDatabase db(f.data, c.migrations);
        ADD_FAILURE() << "opened";
      } catch (const NimbarError& e) {
        std::string message = refusal.message;
        if (auto at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, f.path());
        EXPECT_EQ(e.code(), refusal.code);
        EXPECT_EQ(e.message(), message);
      }
      EXPECT_EQ(fs::exists(f.file()), existed);
      EXPECT_EQ(readBytes(f.file()), before) << "the file was changed";
      EXPECT_FALSE(fs::exists(f.path() + "-wal"));
      EXPECT_FALSE(processHasOpen(f.file()));
    }
  }
}

TEST(NimbarDatabase, MigratingFromSevenMakesAVerifiedCopyReplacingAnOldOne) {
  Folder f;
  {
    NimbarDatabase db(f.data, firstMigrations(7));
    db.pool().writeSync([](Connection& c) {
      c.execute("INSERT INTO projects (id, path, name, createdAt) VALUES ('p1', '/p', 'p', 1)");
      for (int i = 1; i <= 3; ++i)
        c.execute("INSERT INTO events (runId, id, ts, kind, source, trust, summary, status) "
                  "VALUES ('run_1', ?, 5, 'advisor', 'host.vm', 'host', 's', 'ok')", i);
      c.execute("INSERT INTO events_fts (runId, eventId, summary, content) VALUES ('run_1', 1, 's', '')");
    });
    db.close();
  }
  const fs::path backup = Migrations::backupURL(f.file(), 7);
  EXPECT_EQ(backup, f.data.root() / "nimbar.sqlite.v7.bak");
  std::ofstream(backup) << "an old copy";

  NimbarDatabase db(f.data);
  EXPECT_EQ(db.migration(), (Migrations::Outcome{7, 10, backup}));
  const auto live = db.pool().readSync([](Connection& c) { return Migrations::rowCounts(c); });
  db.close();
  EXPECT_EQ(userVersion(f.file()), 10);

  EXPECT_FALSE(fs::exists(backup.string() + "-wal"));
  EXPECT_FALSE(fs::exists(backup.string() + "-shm"));
  EXPECT_EQ(Migrations::headerUserVersion(backup), 7);
  Connection copy(backup.string(), ConnectionOptions{.readOnly = true, .create = false});
  auto counts = Migrations::rowCounts(copy);
  EXPECT_EQ(counts["events"], 3);
  EXPECT_EQ(counts["projects"], 1);
  EXPECT_EQ(counts["events_fts"], 1);
  EXPECT_FALSE(counts.contains("custom_images"));
  EXPECT_TRUE(live.contains("custom_images"));
  EXPECT_EQ(copy.query("PRAGMA integrity_check").text(), "ok");
  copy.close();
}

TEST(NimbarDatabase, AFailingMigrationKeepsTheEarlierOnesAndClosesThePool) {
  Folder f;
  nimbarDatabase(f, 2);
  auto migrations = firstMigrations(4);
  migrations.push_back({5, "CREATE TABLE fine (x); CREATE TABLE broken (;"});
  try {
    NimbarDatabase db(f.data, migrations);
    ADD_FAILURE() << "opened";
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), Code::internal);
    EXPECT_TRUE(e.message().starts_with("The database at " + f.path() + " could not be migrated: ")) << e.message();
    EXPECT_NE(e.message().find("syntax error"), std::string::npos) << e.message();
  }
  EXPECT_FALSE(processHasOpen(f.file()));
  EXPECT_EQ(userVersion(f.file()), 4);
  Connection c(f.path(), ConnectionOptions{.readOnly = true, .create = false});
  EXPECT_EQ(c.query("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('fine', 'file_versions')").int64(), 1);
  c.close();
  EXPECT_TRUE(fs::exists(Migrations::backupURL(f.file(), 2)));

  // The next start resumes from version 4, with a copy named after it.
  NimbarDatabase db(f.data);
  EXPECT_EQ(db.migration(), (Migrations::Outcome{4, 10, Migrations::backupURL(f.file(), 4)}));
  db.close();
}

TEST(NimbarDatabase, ReadsTheHeaderWithoutOpeningTheDatabase) {
  Folder f;
  EXPECT_EQ(Migrations::headerUserVersion(f.file()), std::nullopt);
  plainDatabase(f.file(), -2, false);
  EXPECT_EQ(Migrations::headerUserVersion(f.file()), -2);
  plainDatabase(f.file(), 0x7fffffff, false);
  EXPECT_EQ(Migrations::headerUserVersion(f.file()), 0x7fffffff);
  // A folder in the database's place reads as nothing; opening it then fails as a database.
  fs::remove(f.file());
  fs::create_directory(f.file());
  EXPECT_EQ(Migrations::headerUserVersion(f.file()), std::nullopt);
  try {
    NimbarDatabase db(f.data);
    ADD_FAILURE() << "opened";
  } catch (const NimbarError& e) {
    EXPECT_TRUE(e.message().starts_with("The database at " + f.path() + " could not be opened: ")) << e.message();
  }
}

TEST(NimbarDatabase, RemovesOnlyEmptySideFilesOfTheCopy) {
  testing::TempFolder tmp;
  const fs::path copy = tmp / "c.bak";
  const std::string wal = copy.string() + "-wal", shm = copy.string() + "-shm";
  struct Case {
    const char* name;
    std::function<void()> setUp;
    bool walLeft, shmLeft;
  } cases[] = {
      {"empty log", [&] { std::ofstream{wal}; std::ofstream{shm}; }, false, false},
      {"no log", [&] { std::ofstream{shm}; }, false, false},
      {"log with frames", [&] { std::ofstream{wal} << "x"; std::ofstream{shm}; }, true, true},
      {"log is a link", [&] { fs::create_symlink(tmp / "elsewhere", wal); std::ofstream{shm}; }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    Migrations::removeEmptySideFiles(copy);
    EXPECT_EQ(fs::exists(fs::symlink_status(wal)), c.walLeft);
    EXPECT_EQ(fs::exists(shm), c.shmLeft);
    fs::remove(wal);
    fs::remove(shm);
  }
}

TEST(NimbarDatabase, ForeignKeysActOnEveryConnection) {
  Folder f;
  NimbarDatabase db(f.data);
  db.pool().writeSync([](Connection& c) {
    c.executeScript(
        "INSERT INTO projects (id, path, name, createdAt) VALUES ('p1', '/p1', 'a', 1), ('p2', '/p2', 'b', 1);"
        "INSERT INTO runs (id, projectId, agentId, state, cwd, argv, filesystemMode, guestUser, networkMode)"
        "  VALUES ('run_1', 'p1', 'a', 'running', '/', '[]', 'isolated', 'agent', 'open');"
        "INSERT INTO memory_links (linkId, projectId, agentId, createdAt) VALUES"
        "  ('mlink_1', 'p1', 'a', 1), ('mlink_1', 'p2', 'a', 1);"
        "INSERT INTO memory_proposals (id, linkId, runId, projectId, agentId, path, baseHash, text, textHash, tokenLike,"
        "  state, createdAt) VALUES"
        "  ('mprop_1', 'mlink_1', 'run_1', 'p1', 'a', 'n.md', 'h', 't', 'h', 0, 'open', 1),"
        "  ('mprop_2', 'mlink_1', 'run_1', 'p1', 'a', 'm.md', 'h', 't', 'h', 0, 'open', 1);");
  });
  const auto count = [&](const char* sql) {
    return db.pool().readSync([&](Connection& c) { return c.query(sql).int64().value_or(-1); });
  };
  // Refusal: a golden image for a missing project.
  try {
    db.pool().writeSync([](Connection& c) {
      c.execute("INSERT INTO custom_image_choices (projectId, agentId, choice) VALUES ('nope', 'a', 'none')");
    });
    ADD_FAILURE() << "stored";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  }
  // Trigger through the cascade: deleting p2 leaves one member, the proposals stay; deleting p1
  // removes the last member and with it the link's proposals.
  db.pool().writeSync([](Connection& c) { c.execute("DELETE FROM projects WHERE id = 'p2'"); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_links"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_proposals"), 2);
  db.pool().writeSync([](Connection& c) {
    c.execute("INSERT INTO memory_proposals (id, linkId, runId, projectId, agentId, path, baseHash, text, textHash,"
              " tokenLike, state, createdAt) VALUES ('mprop_3', 'mlink_2', 'run_1', 'p1', 'a', 'o.md', 'h', 't', 'h', 0,"
              " 'open', 1)");
    c.execute("DELETE FROM projects WHERE id = 'p1'");
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_links"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_proposals WHERE linkId = 'mlink_1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_proposals"), 1);
  // Cascade from runs.
  db.pool().writeSync([](Connection& c) { c.execute("DELETE FROM runs WHERE id = 'run_1'"); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_proposals"), 0);
  // Readers have the pragma on as well, on each of several connections.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
  db.close();
}

TEST(NimbarDatabase, AccessesRunThroughTheAsynchronousForms) {
  Folder f;
  NimbarDatabase db(f.data);
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::int64_t> {
        co_await db.write([](Connection& c) { c.execute("INSERT INTO app_state (key, value) VALUES ('k', 'v')"); });
        const auto value = co_await db.read([](Connection& c) { return c.query("SELECT value FROM app_state").text(); });
        EXPECT_EQ(value, "v");
        co_return co_await db.schemaVersion();
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), 10);
  db.close();
}

}  // namespace
}  // namespace nimbar::storage

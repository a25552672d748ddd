#include "storage/db/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "storage/db/tests/temporary_folder.h"

namespace nimbar::storage {
namespace {

using ::testing::HasSubstr;

class ConnectionTest : public ::testing::Test {
 protected:
  TemporaryFolder folder_;
  Connection db_{folder_.file("db.sqlite"), ConnectionOptions{}};
};

// Each C++ argument kind is stored as the storage class it stands for and reads back equal.
TEST_F(ConnectionTest, ArgumentsBindAsTheirStorageClassAndReadBack) {
  db_.executeScript("CREATE TABLE v (k INTEGER PRIMARY KEY, x ANY) STRICT");
  const std::string withNul("a\0b", 3);
  std::optional<std::string> absent;
  std::uint32_t small = 7;
  db_.execute("INSERT INTO v VALUES (1, ?), (2, ?), (3, ?), (4, ?), (5, ?), (6, ?), (7, ?), (8, ?), (9, ?), (10, ?)",
              std::numeric_limits<std::int64_t>::min(), true, 2.5, withNul, std::string_view(""),
              Blob{std::string("\0\1", 2)}, absent, std::optional<std::int64_t>(42), small, nullptr);
  auto rows = db_.query("SELECT k, x, typeof(x) AS type FROM v ORDER BY k").all([](const Row& row) {
    return std::pair(row.value("x"), row.text("type"));
  });
  const std::vector<std::pair<DatabaseValue, std::string>> expected{
      {std::numeric_limits<std::int64_t>::min(), "integer"},
      {std::int64_t{1}, "integer"},
      {2.5, "real"},
      {withNul, "text"},
      {std::string(), "text"},
      {Blob{std::string("\0\1", 2)}, "blob"},
      {nullptr, "null"},
      {std::int64_t{42}, "integer"},
      {std::int64_t{7}, "integer"},
      {nullptr, "null"}};
  EXPECT_EQ(rows, expected);

  // Arguments made at run time fill as many positions as they hold, between fixed ones.
  Arguments middle;
  middle.add(2).add(3);
  EXPECT_EQ(db_.query("SELECT COUNT(*) FROM v WHERE k IN (?, ?, ?, ?)", 1, middle, std::int64_t{4}).int64(), 4);
}

TEST_F(ConnectionTest, RefusesArgumentsThatDoNotFit) {
  db_.executeScript("CREATE TABLE t (a INTEGER)");
  struct Case {
    const char* name;
    std::function<void()> call;
    int code;
    const char* text;
  };
  const std::vector<Case> cases{
      {"too few", [&] { db_.execute("INSERT INTO t VALUES (?)"); }, SQLITE_RANGE, "takes 1 arguments, but 0"},
      {"too many", [&] { db_.execute("INSERT INTO t VALUES (?)", 1, 2); }, SQLITE_RANGE, "takes 1 arguments, but 2"},
      {"unsigned above int64",
       [&] { db_.execute("INSERT INTO t VALUES (?)", std::numeric_limits<std::uint64_t>::max()); }, SQLITE_RANGE,
       "above the largest value"},
      {"two statements", [&] { db_.execute("INSERT INTO t VALUES (1); DELETE FROM t"); }, SQLITE_MISUSE,
       "exactly one statement"},
      {"NUL inside the SQL", [&] { db_.execute(std::string_view("SELECT 1\0; DELETE FROM t", 24)); }, SQLITE_MISUSE,
       "exactly one statement"},
      {"syntax", [&] { db_.execute("SELEC 1"); }, SQLITE_ERROR, "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.primaryCode(), c.code);
      EXPECT_THAT(e.text(), HasSubstr(c.text));
    }
  }
  EXPECT_EQ(db_.query("SELECT COUNT(*) FROM t").int64(), 0);
}

// The layer's decoding error names the column; it is a DatabaseError, never converted silently.
TEST_F(ConnectionTest, RowReadsRefuseMissingNullAndMismatchedColumns) {
  db_.executeScript(
      "CREATE TABLE r (i INTEGER, t TEXT, d REAL, whole REAL, b BLOB, n INTEGER);"
      "INSERT INTO r VALUES (5, 'text', 1.5, 2.0, x'00', NULL)");
  struct Case {
    const char* name;
    std::function<void(const Row&)> read;
    std::string message;  // empty: reads without error
  };
  const std::vector<Case> cases{
      {"missing column", [](const Row& r) { r.text("nope"); }, "The row has no column \"nope\"."},
      {"missing column, optional read", [](const Row& r) { r.optionalInt64("nope"); },
       "The row has no column \"nope\"."},
      {"NULL in required text", [](const Row& r) { r.text("n"); }, "The column \"n\" is NULL, but a value is required."},
      {"NULL in required integer", [](const Row& r) { r.int64("n"); },
       "The column \"n\" is NULL, but a value is required."},
      {"NULL in required blob", [](const Row& r) { r.blob("n"); }, "The column \"n\" is NULL, but a value is required."},
      {"text as integer", [](const Row& r) { r.int64("t"); },
       "The column \"t\" holds text, which cannot be read as an integer."},
      {"integer as text", [](const Row& r) { r.optionalText("i"); },
       "The column \"i\" holds an integer, which cannot be read as text."},
      {"fraction as integer", [](const Row& r) { r.int64("d"); },
       "The column \"d\" holds a floating-point number, which cannot be read as an integer."},
      {"blob as text", [](const Row& r) { r.text("b"); }, "The column \"b\" holds a blob, which cannot be read as text."},
      {"whole double as integer", [](const Row& r) { EXPECT_EQ(r.int64("whole"), 2); }, ""},
      {"integer as double", [](const Row& r) { EXPECT_EQ(r.real("i"), 5.0); }, ""},
      {"NULL as optional", [](const Row& r) { EXPECT_EQ(r.optionalText("n"), std::nullopt); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = db_.query("SELECT * FROM r");
    ASSERT_TRUE(q.step());
    try {
      c.read(q.row());
      EXPECT_EQ(c.message, "");
    } catch (const RowDecodingError& e) {
      EXPECT_EQ(e.text(), c.message);
      EXPECT_EQ(e.code(), SQLITE_MISMATCH);
    }
  }
}

TEST_F(ConnectionTest, StatementsArePreparedOnceAndANestedRunOfTheSameTextGetsItsOwn) {
  db_.executeScript("CREATE TABLE n (id INTEGER PRIMARY KEY); INSERT INTO n VALUES (1), (2), (3)");
  const std::string sql = "SELECT id FROM n WHERE id >= ? ORDER BY id";
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  db_.query(sql, 2).each([&](const Row& outer) {
    db_.query(sql, 1).each([&](const Row& inner) { pairs.emplace_back(outer.int64("id"), inner.int64("id")); });
  });
  EXPECT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs.front(), (std::pair<std::int64_t, std::int64_t>(2, 1)));
  EXPECT_EQ(pairs.back(), (std::pair<std::int64_t, std::int64_t>(3, 3)));
  const auto cached = db_.cachedStatementCount();
  // A later run of the cached statement starts with fresh arguments and from the first row.
  EXPECT_EQ(db_.query(sql, 3).int64(), 3);
  EXPECT_EQ(db_.query(sql, 1).int64(), 1);
  EXPECT_EQ(db_.cachedStatementCount(), cached);
}

struct Member {
  std::string team;
  std::int64_t seat = 0;
  std::string name;
  std::optional<std::int64_t> joinedAt;
  bool active = false;
  bool operator==(const Member&) const = default;
};
Member readMember(const Row& row) {
  return {row.text("team"), row.int64("seat"), row.text("name"), row.optionalInt64("joinedAt"), row.int64("active") != 0};
}
void writeMember(const Member& m, Columns& columns) {
  columns.put("team", m.team).put("seat", m.seat).put("name", m.name).put("joinedAt", m.joinedAt).put("active", m.active);
}
constexpr RecordMapping<Member> memberRows{"members", &readMember, &writeMember};

// A two-column key declared in the other order than the columns: the fetch follows the key.
TEST_F(ConnectionTest, RecordMappingInsertsFetchesAndUpdatesByTheTablesKey) {
  db_.executeScript(
      "CREATE TABLE members (seat INTEGER NOT NULL, team TEXT NOT NULL, name TEXT NOT NULL CHECK (name <> ''),"
      " joinedAt INTEGER, active INTEGER NOT NULL, PRIMARY KEY (team, seat))");
  const Member ada{"red", 1, "Ada", 100, true};
  const Member bob{"red", 2, "Bob", std::nullopt, false};
  db_.insert(memberRows, ada);
  db_.insert(memberRows, bob);
  EXPECT_EQ(db_.fetch(memberRows, "red", 1), ada);
  EXPECT_EQ(db_.fetch(memberRows, "red", 2), bob);
  EXPECT_EQ(db_.fetch(memberRows, "blue", 1), std::nullopt);

  Member renamed = bob;
  renamed.name = "Bo";
  renamed.joinedAt = 7;
  EXPECT_EQ(db_.update(memberRows, renamed), 1);
  EXPECT_EQ(db_.fetch(memberRows, "red", 2), renamed);
  EXPECT_EQ(db_.update(memberRows, Member{"blue", 9, "Nobody", std::nullopt, true}), 0);

  struct Case {
    const char* name;
    std::function<void()> call;
    int code;
  };
  const std::vector<Case> refusals{
      {"duplicate key", [&] { db_.insert(memberRows, Member{"red", 1, "Again", std::nullopt, true}); },
       SQLITE_CONSTRAINT_PRIMARYKEY},
      {"check", [&] { db_.insert(memberRows, Member{"red", 3, "", std::nullopt, true}); }, SQLITE_CONSTRAINT_CHECK},
      {"key of the wrong width", [&] { db_.fetch(memberRows, "red"); }, SQLITE_RANGE},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.code(), c.code) << e.text();
    }
  }
  EXPECT_EQ(db_.query("SELECT COUNT(*) FROM members").int64(), 2);
}

TEST_F(ConnectionTest, InnerTransactionRollsBackOnlyItsOwnWork) {
  db_.executeScript("CREATE TABLE t (v TEXT)");
  db_.transaction([&] {
    db_.execute("INSERT INTO t VALUES ('outer')");
    EXPECT_THROW(db_.transaction([&] {
      db_.execute("INSERT INTO t VALUES ('inner')");
      db_.transaction([&] { db_.execute("INSERT INTO t VALUES ('innermost')"); });
      throw std::runtime_error("inner fails");
    }),
                 std::runtime_error);
    EXPECT_EQ(db_.transaction([&] {
      db_.execute("INSERT INTO t VALUES ('kept')");
      return 5;
    }),
              5);
  });
  EXPECT_FALSE(db_.inTransaction());
  EXPECT_EQ(db_.query("SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY rowid)").text(), "outer,kept");

  // Without an open transaction the same call is a whole transaction of its own.
  EXPECT_THROW(db_.transaction([&] {
    db_.execute("INSERT INTO t VALUES ('lost')");
    throw std::runtime_error("fails");
  }),
               std::runtime_error);
  EXPECT_FALSE(db_.inTransaction());
  EXPECT_EQ(db_.query("SELECT COUNT(*) FROM t").int64(), 2);
}

// After a body ended the transaction itself (as SQLite does after some errors) no second
// ROLLBACK is sent, so the body's own error is what the caller sees.
TEST_F(ConnectionTest, NoRollbackWhenTheTransactionIsAlreadyGone) {
  db_.executeScript("CREATE TABLE t (v INTEGER)");
  try {
    auto body = [&] {
      db_.execute("INSERT INTO t VALUES (1)");
      db_.execute("ROLLBACK");
      throw std::runtime_error("the body's error");
    };
    db_.runInTransaction(Connection::Begin::immediate, detail::Callback(body));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the body's error");
  }
  EXPECT_FALSE(db_.inTransaction());
  EXPECT_EQ(db_.query("SELECT COUNT(*) FROM t").int64(), 0);
}

TEST_F(ConnectionTest, ClosedConnectionRefusesQueries) {
  db_.query("SELECT 1").int64();
  db_.close();
  try {
    db_.query("SELECT 1");
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_MISUSE);
    EXPECT_EQ(e.text(), "The database connection database is closed.");
  }
  db_.close();  // a second close does nothing
}

TEST(QuotedIdentifier, DoublesQuotes) {
  EXPECT_EQ(quotedIdentifier("plain"), "\"plain\"");
  EXPECT_EQ(quotedIdentifier("we\"ird"), "\"we\"\"ird\"");
}

}  // namespace
}  // namespace nimbar::storage

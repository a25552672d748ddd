#include "storage/db/database_pool.h"
#include "storage/db/testing.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kit/log/capturing_sink.h"
#include "storage/db/database_queue.h"
#include "storage/db/tests/temporary_folder.h"

namespace nimbar::storage {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kDeadline = 10s;

// A one-shot event that a test waits for with a deadline.
class Event {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return set_; });
  }
  bool isSet() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// Waits for `condition` to hold, polling the pool's state, up to the deadline.
bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

template <class T>
T ready(std::future<T>& future) {
  if (future.wait_for(kDeadline) != std::future_status::ready) throw std::runtime_error("timed out");
  return future.get();
}

using testing::runTask;

std::int64_t count(Connection& c, std::string_view table = "t") {
  return c.query("SELECT COUNT(*) FROM " + quotedIdentifier(table)).int64().value_or(-1);
}

class DatabasePoolTest : public ::testing::Test {
 protected:
  DatabasePoolTest() {
    pool_.writeSync([](Connection& c) { c.executeScript("CREATE TABLE t (v INTEGER)"); });
  }
  TemporaryFolder folder_;
  std::string path_ = folder_.file("nimbar.sqlite");
  DatabasePool pool_{path_};
};

TEST_F(DatabasePoolTest, ReadSeesTheStateOfItsStartWhileAWriteCommits) {
  Event readStarted, writeCommitted;
  auto early = std::async(std::launch::async, [&] {
    return pool_.readSync([&](Connection& c) {
      readStarted.set();
      // No statement ran before the write: the snapshot must still be the read's start.
      if (!writeCommitted.wait()) throw std::runtime_error("no write");
      const auto before = count(c);
      c.execute("SELECT 1");
      return std::pair(before, count(c));
    });
  });
  ASSERT_TRUE(readStarted.wait());
  pool_.writeSync([](Connection& c) { c.execute("INSERT INTO t VALUES (1), (2)"); });
  writeCommitted.set();
  EXPECT_EQ(ready(early), (std::pair<std::int64_t, std::int64_t>(0, 0)));
  EXPECT_EQ(pool_.readSync([](Connection& c) { return count(c); }), 2);
  EXPECT_EQ(runTask(pool_.read([](Connection& c) { return count(c); })), 2);
}

TEST_F(DatabasePoolTest, ThrowingWriteLeavesNothingAndItsErrorUnchanged) {
  struct BodyError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  auto failing = [](Connection& c) -> int {
    c.execute("INSERT INTO t VALUES (1)");
    c.transaction([&] { c.execute("INSERT INTO t VALUES (2)"); });
    throw BodyError("the body failed");
  };
  EXPECT_THROW(pool_.writeSync(failing), BodyError);
  EXPECT_THROW(runTask(pool_.write(failing)), BodyError);
  EXPECT_EQ(pool_.readSync([](Connection& c) { return count(c); }), 0);
  // The writer is left without an open transaction: the next write commits.
  pool_.writeSync([](Connection& c) { c.execute("INSERT INTO t VALUES (3)"); });
  EXPECT_EQ(pool_.readSync([](Connection& c) { return count(c); }), 1);
}

// SQLite rolls the transaction back itself on SQLITE_FULL; the pool must report that error and
// not a failed second ROLLBACK.
TEST_F(DatabasePoolTest, FullDatabaseIsReportedWithoutASecondRollback) {
  log::ScopedCapture capture;
  pool_.writeWithoutTransactionSync([](Connection& c) {
    const auto pages = c.query("PRAGMA page_count").int64().value_or(0);
    c.query("PRAGMA max_page_count = " + std::to_string(pages + 2)).run();
  });
  try {
    pool_.writeSync([](Connection& c) {
      c.execute("INSERT INTO t VALUES (0)");
      for (int i = 0; i < 100; ++i) c.execute("INSERT INTO t VALUES (?)", Blob{std::string(4096, 'x')});
    });
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.primaryCode(), SQLITE_FULL) << e.text();
  }
  for (const auto& record : capture.records()) EXPECT_NE(record.message, "database.rollback.failed");
  EXPECT_EQ(pool_.readSync([](Connection& c) { return count(c); }), 0);
  pool_.writeSync([](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); });
  EXPECT_EQ(pool_.readSync([](Connection& c) { return count(c); }), 1);
}

TEST_F(DatabasePoolTest, AccessWithoutTransactionMustNotLeaveOneOpen) {
  try {
    pool_.writeWithoutTransactionSync([](Connection& c) {
      c.execute("BEGIN");
      c.execute("INSERT INTO t VALUES (1)");
    });
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_MISUSE);
    EXPECT_THAT(e.text(), HasSubstr("left one open"));
  }
  EXPECT_EQ(pool_.readSync([](Connection& c) { return count(c); }), 0);
  // Statements of its own commit one by one.
  pool_.writeWithoutTransactionSync([](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); });
  EXPECT_EQ(pool_.readSync([](Connection& c) { return count(c); }), 1);
}

TEST_F(DatabasePoolTest, ReadsRunAtOnceOnUpToTheMaximumOfReaders) {
  EXPECT_EQ(pool_.readerCount(), 0);  // readers open on first use
  constexpr int kReads = 5;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  // Each read waits inside its body until all five are inside at once.
  auto body = [&](Connection& c) {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    if (!changed.wait_for(lock, kDeadline, [&] { return inside >= kReads; })) throw std::runtime_error("alone");
    return count(c);
  };
  std::vector<std::future<std::int64_t>> reads;
  for (int i = 0; i < kReads; ++i)
    reads.push_back(std::async(std::launch::async, [&] { return pool_.readSync(body); }));
  for (auto& r : reads) EXPECT_EQ(ready(r), 0);
  EXPECT_EQ(pool_.readerCount(), kReads);
  // More reads than readers queue for them and start no further thread.
  std::vector<std::future<std::int64_t>> more;
  for (int i = 0; i < 2 * kReads; ++i)
    more.push_back(std::async(std::launch::async, [&] { return pool_.readSync([](Connection& c) { return count(c); }); }));
  for (auto& r : more) EXPECT_EQ(ready(r), 0);
  EXPECT_EQ(pool_.readerCount(), kReads);
}

TEST_F(DatabasePoolTest, BarrierWaitsForRunningReadsAndHoldsBackNewOnes) {
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  Event readInside, releaseRead;
  auto firstRead = std::async(std::launch::async, [&] {
    pool_.readSync([&](Connection&) {
      readInside.set();
      if (!releaseRead.wait()) throw std::runtime_error("not released");
      note("first read ends");
    });
  });
  ASSERT_TRUE(readInside.wait());
  auto barrier = std::async(std::launch::async, [&] {
    pool_.barrierWriteWithoutTransactionSync([&](Connection& c) {
      c.execute("INSERT INTO t VALUES (1)");
      note("barrier");
    });
  });
  ASSERT_TRUE(eventually([&] { return pool_.barrierRaised(); }));
  auto laterRead = std::async(std::launch::async, [&] {
    return pool_.readSync([&](Connection& c) {
      note("later read");
      return count(c);
    });
  });
  releaseRead.set();
  ready(firstRead);
  ready(barrier);
  EXPECT_EQ(ready(laterRead), 1);  // it started only after the barrier's write
  EXPECT_EQ(order, (std::vector<std::string>{"first read ends", "barrier", "later read"}));
  EXPECT_FALSE(pool_.barrierRaised());
}

// Another process holds the write lock: the writer has no busy handler and fails at once, while
// reads go on (write-ahead log).
TEST_F(DatabasePoolTest, WriterFailsAtOnceWhileAnotherProcessHoldsTheWriteLock) {
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe2(toParent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the C library and a connection of its own: hold BEGIN IMMEDIATE until told to stop.
    ::close(toParent[0]);
    ::close(toChild[1]);
    sqlite3* db = nullptr;
    char ok = 0;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK)
      ok = 1;
    if (::write(toParent[1], &ok, 1) != 1) ::_exit(2);
    char stop;
    while (::read(toChild[0], &stop, 1) < 0 && errno == EINTR) {
    }
    ::_exit(ok ? 0 : 1);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  pollfd pfd{toParent[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10'000), 1);
  char ok = 0;
  ASSERT_EQ(::read(toParent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);

  const auto start = std::chrono::steady_clock::now();
  try {
    pool_.writeSync([](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); });
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.primaryCode(), SQLITE_BUSY) << e.text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(pool_.readSync([](Connection& c) { return count(c); }), 0);

  ::close(toChild[1]);
  ::close(toParent[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  pool_.writeSync([](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); });
  EXPECT_EQ(pool_.readSync([](Connection& c) { return count(c); }), 1);
}

// A body that asks its own database for another access would wait for itself.
TEST_F(DatabasePoolTest, NestedAccessIsRefused) {
  using Nested = std::function<void()>;
  const std::vector<std::pair<const char*, Nested>> nested{
      {"read", [&] { pool_.readSync([](Connection&) {}); }},
      {"write", [&] { pool_.writeSync([](Connection&) {}); }},
      {"without transaction", [&] { pool_.writeWithoutTransactionSync([](Connection&) {}); }},
      {"barrier", [&] { pool_.barrierWriteWithoutTransactionSync([](Connection&) {}); }},
      {"awaited read", [&] { runTask(pool_.read([](Connection&) { return 0; })); }},
      {"close", [&] { pool_.close(); }},
  };
  const std::vector<std::pair<const char*, std::function<void(std::function<void(Connection&)>)>>> outer{
      {"inside a read", [&](auto body) { pool_.readSync(body); }},
      {"inside a write", [&](auto body) { pool_.writeSync(body); }},
      {"inside a barrier", [&](auto body) { pool_.barrierWriteWithoutTransactionSync(body); }},
  };
  for (const auto& outerCase : outer) {
    for (const auto& innerCase : nested) {
      SCOPED_TRACE(std::string(innerCase.first) + " " + outerCase.first);
      const auto& inner = innerCase.second;
      outerCase.second([&](Connection&) {
        try {
          inner();
          ADD_FAILURE() << "not refused";
        } catch (const DatabaseError& e) {
          EXPECT_EQ(e.code(), SQLITE_MISUSE);
          EXPECT_EQ(e.text(),
                    "A body asked the database nimbar.database for an access from inside an access of that same "
                    "database, which would wait for itself. Finish the first access before starting another.");
        }
      });
    }
  }

  // Through another database and back: pool → queue → pool is refused too; pool → queue is not.
  DatabaseQueue other(folder_.file("other.sqlite"), ConnectionOptions{.label = "other"});
  const auto viaOther = pool_.writeSync([&](Connection&) {
    return other.readSync([&](Connection& c) {
      EXPECT_THROW(pool_.readSync([](Connection&) {}), DatabaseError);
      EXPECT_THROW(other.readSync([](Connection&) {}), DatabaseError);
      return c.query("SELECT 7").int64();
    });
  });
  EXPECT_EQ(viaOther, 7);
}

// Cancelling the awaiting coroutine neither cuts the body short nor resumes it early.
TEST_F(DatabasePoolTest, CancelledCallerWaitsForItsBodyToCommit) {
  asio::io_context context;
  asio::cancellation_signal cancel;
  Event bodyInside, releaseBody;
  std::promise<std::pair<std::exception_ptr, int>> outcome;
  std::thread::id resumedOn;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<int> {
        const int v = co_await pool_.write([&](Connection& c) {
          bodyInside.set();
          if (!releaseBody.wait()) throw std::runtime_error("not released");
          c.execute("INSERT INTO t VALUES (1)");
          return 5;
        });
        resumedOn = std::this_thread::get_id();
        co_return v;
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int v) {
        outcome.set_value({e, v});
      }));
  std::thread runner([&] { context.run(); });
  const auto runnerId = runner.get_id();
  ASSERT_TRUE(bodyInside.wait());
  asio::post(context, [&] { cancel.emit(asio::cancellation_type::all); });
  auto done = outcome.get_future();
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);  // still waiting for the body
  releaseBody.set();
  auto [error, value] = ready(done);
  runner.join();
  EXPECT_FALSE(error);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(resumedOn, runnerId);  // on the awaiting executor, not a connection thread
  EXPECT_EQ(pool_.readSync([](Connection& c) { return count(c); }), 1);
}

TEST_F(DatabasePoolTest, CloseLetsTheRunningAccessFinishAndRefusesTheQueued) {
  Event writeInside, releaseWrite;
  auto running = std::async(std::launch::async, [&] {
    pool_.writeSync([&](Connection& c) {
      writeInside.set();
      if (!releaseWrite.wait()) throw std::runtime_error("not released");
      c.execute("INSERT INTO t VALUES (1)");
    });
  });
  ASSERT_TRUE(writeInside.wait());
  auto queued = std::async(std::launch::async, [&] { pool_.writeSync([](Connection&) {}); });
  auto closing = std::async(std::launch::async, [&] { pool_.close(); });
  EXPECT_THROW(ready(queued), DatabaseError);
  releaseWrite.set();
  ready(running);
  ready(closing);
  try {
    pool_.readSync([](Connection&) {});
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.text(), "The database nimbar.database is closed.");
  }
  DatabaseQueue reopened(path_);
  EXPECT_EQ(reopened.readSync([](Connection& c) { return count(c); }), 1);
}

// The log is folded back and removed at close, also when a read outlasts the writer's last job:
// the next opener (a copy, a backup, another program) sees one whole file.
TEST_F(DatabasePoolTest, CloseLeavesNoWriteAheadLogAndASoundFile) {
  pool_.writeSync([](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); });
  Event readInside, releaseRead;
  auto reading = std::async(std::launch::async, [&] {
    return pool_.readSync([&](Connection& c) {
      readInside.set();
      if (!releaseRead.wait()) throw std::runtime_error("not released");
      return count(c);
    });
  });
  ASSERT_TRUE(readInside.wait());
  ASSERT_TRUE(std::filesystem::exists(path_ + "-wal"));
  auto closing = std::async(std::launch::async, [&] { pool_.close(); });
  // Closing has begun once a write is refused.
  ASSERT_TRUE(eventually([&] {
    try {
      pool_.writeSync([](Connection&) {});
      return false;
    } catch (const DatabaseError&) {
      return true;
    }
  }));
  releaseRead.set();
  EXPECT_EQ(ready(reading), 1);
  ready(closing);
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  sqlite3_close(raw);
}

// Foreign keys are on for the writer, every reader and a queue; the writer runs in WAL with
// synchronous=NORMAL and no busy handler; readers wait 10 s for a lock.
TEST_F(DatabasePoolTest, EveryConnectionHasItsSettings) {
  pool_.writeSync([](Connection& c) {
    c.executeScript(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (parentId INTEGER NOT NULL REFERENCES parent (id))");
  });
  struct Settings {
    std::int64_t foreignKeys, busyTimeout, synchronous;
    std::string journal;
    bool operator==(const Settings&) const = default;
  };
  auto settings = [](Connection& c) {
    return Settings{c.query("PRAGMA foreign_keys").int64().value_or(-1), c.query("PRAGMA busy_timeout").int64().value_or(-1),
                    c.query("PRAGMA synchronous").int64().value_or(-1), c.query("PRAGMA journal_mode").text().value_or("")};
  };
  EXPECT_EQ(pool_.writeSync(settings), (Settings{1, 0, 1, "wal"}));
  EXPECT_EQ(pool_.readSync(settings), (Settings{1, 10'000, 2, "wal"}));
  DatabaseQueue queue(path_);
  EXPECT_EQ(queue.readSync(settings), (Settings{1, 0, 2, "wal"}));

  auto orphan = [](Connection& c) { c.execute("INSERT INTO child VALUES (9)"); };
  for (auto* name : {"pool writer", "queue"}) {
    SCOPED_TRACE(name);
    try {
      name == std::string("queue") ? queue.writeSync(orphan) : pool_.writeSync(orphan);
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
    }
  }
}

TEST(DatabasePool, FileThatIsNoDatabaseFailsTheOpening) {
  TemporaryFolder folder;
  const auto path = folder.file("text.sqlite");
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(std::string(100, 'x').c_str(), f);
    std::fclose(f);
  }
  try {
    DatabasePool pool(path);
    ADD_FAILURE() << "opened";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.primaryCode(), SQLITE_NOTADB);
  }
}

}  // namespace
}  // namespace nimbar::storage

#include "storage/db/database_pool.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/db/database_queue.h"
#include "storage/db/tests/temporary_folder.h"

namespace nimbar::storage {
namespace {

// Runs `task` to its end on a fresh io_context and returns its result or rethrows its error.
template <class T>
T runTask(asio::awaitable<T> task) {
  asio::io_context context;
  std::exception_ptr error;
  std::optional<T> result;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  context.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

TEST(DatabasePool, Smoke) {
  TemporaryFolder folder;
  DatabasePool pool(folder.file("a.sqlite"));
  pool.writeSync([](Connection& c) { c.executeScript("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"); });
  runTask([&]() -> asio::awaitable<int> {
    co_await pool.write([](Connection& c) { c.execute("INSERT INTO t (id, name) VALUES (1, 'a')"); });
    co_return 0;
  }());
  auto n = runTask(pool.read([](Connection& c) { return c.query("SELECT COUNT(*) FROM t").int64().value_or(-1); }));
  EXPECT_EQ(n, 1);
  DatabaseQueue queue(folder.file("a.sqlite"));
  EXPECT_EQ(queue.readSync([](Connection& c) { return c.query("SELECT name FROM t").text(); }), "a");
}

}  // namespace
}  // namespace nimbar::storage

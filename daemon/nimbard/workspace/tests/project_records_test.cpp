#include "daemon/nimbard/workspace/project_records.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <limits>

#include "kit/foundation/testing.h"
#include "kit/run/project.h"
#include "storage/db/connection.h"
#include "storage/folder/testing.h"
#include "storage/rows/project_rows.h"
#include "storage/schema/nimbar_database.h"

namespace nimbar::daemon {
namespace {

using nimbar::testing::errorOf;
using Code = NimbarError::Code;

// A real migrated database in a temporary data folder.
class StoredProjectRecordsTest : public ::testing::Test {
 protected:
  storage::testing::TempFolder tmp;
  storage::DataFolder folder = storage::DataFolder::open("/nonexistent-home", (tmp / "data").string(), std::nullopt);
  storage::NimbarDatabase db{folder};
  StoredProjectRecords records{db, [] { return std::int64_t{1700000000000000}; }};

  void TearDown() override { db.close(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result = std::move(value);
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
  void run(asio::awaitable<void> task) {
    asio::io_context io;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
  }
  Project row(const std::string& id) {
    return *db.pool().readSync([&](storage::Connection& c) { return storage::projectWithId(c, id); });
  }
};

TEST_F(StoredProjectRecordsTest, InsertsFindsAndKeepsWholeIdentities) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const ProjectRecord web{"web-app-4094bd", "/home/me/Web App", "Web App", kMax, kMax - 1};
  run(records.insert(web));
  EXPECT_EQ(run(records.findPath("/home/me/Web App")), web);
  EXPECT_EQ(run(records.findId("web-app-4094bd")), web);
  EXPECT_EQ(run(records.findPath("/home/me/Web App/")), std::nullopt);
  EXPECT_EQ(run(records.findPath("/home/me/web app")), std::nullopt);

  const Project stored = row("web-app-4094bd");
  EXPECT_TRUE(stored.configValid);
  EXPECT_EQ(stored.configHash, std::nullopt);
  EXPECT_EQ(stored.lastRunAt, std::nullopt);
  EXPECT_EQ(stored.createdAt, 1700000000000000);
  EXPECT_EQ(stored.volumeId, "18446744073709551615");

  run(records.setIdentity("web-app-4094bd", 7, 8));
  EXPECT_EQ(run(records.findId("web-app-4094bd"))->volumeID, 7u);
  EXPECT_EQ(run(records.findId("web-app-4094bd"))->fileID, 8u);

  const NimbarError missing = errorOf([&] { run(records.setIdentity("nope-000000", 1, 2)); });
  EXPECT_EQ(missing.code(), Code::notFound);
  EXPECT_EQ(missing.message(), "The project nope-000000 does not exist.");

  const NimbarError taken = errorOf([&] { run(records.insert(ProjectRecord{"other-111111", web.path, "x", 0, 0})); });
  EXPECT_EQ(taken.code(), Code::internal);
  EXPECT_EQ(taken.message().rfind("The project records could not be used: ", 0), 0u) << taken.message();
}

TEST_F(StoredProjectRecordsTest, IdentitiesThatAreMissingOrNotNumbersReadAsZero) {
  Project p;
  p.id = "a-000000";
  p.path = "/a";
  p.name = "a";
  p.volumeId = "not a number";
  db.pool().writeSync([&](storage::Connection& c) { storage::insertProject(c, p); });
  p.id = "b-000000";
  p.path = "/b";
  p.volumeId.reset();
  p.fileId.reset();
  db.pool().writeSync([&](storage::Connection& c) { storage::insertProject(c, p); });
  EXPECT_EQ(run(records.findId("a-000000")), (ProjectRecord{"a-000000", "/a", "a", 0, 0}));
  EXPECT_EQ(run(records.findId("b-000000")), (ProjectRecord{"b-000000", "/b", "a", 0, 0}));
}

}  // namespace
}  // namespace nimbar::daemon

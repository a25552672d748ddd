#include "daemon/nimbard/vm/vm_records.h"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/foundation/nimbar_error.h"
#include "kit/log/capturing_sink.h"
#include "storage/db/connection.h"
#include "storage/folder/data_folder.h"
#include "storage/folder/testing.h"
#include "storage/schema/nimbar_database.h"

namespace nimbar::daemon {
namespace {

using Code = NimbarError::Code;

class VMRecords : public ::testing::Test {
 protected:
  storage::testing::TempFolder tmp;
  storage::DataFolder folder =
      storage::DataFolder::open("/nonexistent-home", (tmp / "data").string(), std::nullopt);
  std::shared_ptr<storage::NimbarDatabase> db = std::make_shared<storage::NimbarDatabase>(folder);
  asio::thread_pool threads{2};
  DatabaseVMRecords records{db};

  void TearDown() override {
    threads.join();
    db->close();
  }

  template <class Awaitable>
  auto run(Awaitable work) {
    return asio::co_spawn(threads, std::move(work), asio::use_future).get();
  }
  template <class Awaitable>
  NimbarError failure(Awaitable work) {
    try {
      run(std::move(work));
    } catch (const NimbarError& e) {
      return e;
    }
    ADD_FAILURE() << "no NimbarError";
    return NimbarError(Code::internal, "");
  }
  std::string counter() {
    return db->pool().readSync([](storage::Connection& c) {
      return c.query("SELECT value FROM app_state WHERE key = 'vmCounter'").text().value_or("none");
    });
  }
  VM add(VMState state, std::int64_t createdAt, std::optional<std::int64_t> deleteAfter = std::nullopt) {
    VM made = run(records.insertVM([&](const VMID& id) {
      VM vm{.id = id, .state = state, .createdAt = createdAt};
      vm.deleteAfter = deleteAfter;
      return vm;
    }));
    return made;
  }
  static std::vector<std::string> ids(const std::vector<VM>& vms) {
    std::vector<std::string> out;
    for (const VM& vm : vms) out.push_back(vm.id.rawValue());
    return out;
  }
};

TEST_F(VMRecords, InsertAllocatesTheIdAndStoresWhatMakeBuilt) {
  int calls = 0;
  const VM first = run(records.insertVM([&](const VMID& id) {
    ++calls;
    return VM{.id = id, .kind = VMKind::build, .buildId = "build_x", .createdAt = 7};
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first.id.rawValue(), "vm-001");
  EXPECT_EQ(first.buildId, "build_x");
  EXPECT_EQ(add(VMState::booting, 8).id.rawValue(), "vm-002");
  const auto stored = run(records.vmsLeftRunning());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], first);
}

TEST_F(VMRecords, AFailedInsertLeavesNoRowAndDoesNotAdvanceTheCounter) {
  add(VMState::stopped, 1);
  ASSERT_EQ(counter(), "1");
  // make ignores the allocated id and returns a row that exists: the plain insert must fail.
  NimbarError duplicate = failure(records.insertVM([](const VMID&) { return VM{.id = VMID("vm-001")}; }));
  EXPECT_EQ(duplicate.code(), Code::internal);
  EXPECT_TRUE(duplicate.message().starts_with("Nimbar could not add the VM: ")) << duplicate.message();
  EXPECT_NE(duplicate.message().find("UNIQUE"), std::string::npos) << duplicate.message();
  EXPECT_NE(duplicate.message().back(), '.') << "the database's own text ends the message";
  EXPECT_EQ(counter(), "1");
  EXPECT_EQ(add(VMState::booting, 2).id.rawValue(), "vm-002");

  // A counter that does not read reaches the caller with its own message, not wrapped.
  db->pool().writeSync([](storage::Connection& c) { c.execute("UPDATE app_state SET value = 'abc' WHERE key = 'vmCounter'"); });
  NimbarError broken = failure(records.insertVM([](const VMID& id) { return VM{.id = id}; }));
  EXPECT_EQ(broken.code(), Code::internal);
  EXPECT_EQ(broken.message(), "The VM counter in the database holds \"abc\", which is not a number.");
  EXPECT_EQ(run(records.vmsLeftRunning()).size(), 1u);
}

TEST_F(VMRecords, UpdateKeepsAbsentTimesAndLogsOnlyAfterSuccess) {
  const VM vm = add(VMState::booting, 1);
  log::ScopedCapture capture;
  run(records.updateVM(vm.id, VMState::running, 10, std::nullopt, std::nullopt));
  run(records.updateVM(vm.id, VMState::stopped, std::nullopt, 20, std::nullopt));
  run(records.updateVM(vm.id, VMState::stopped, std::nullopt, std::nullopt, 30));
  const auto due = run(records.vmsDue(30));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].startedAt, 10);
  EXPECT_EQ(due[0].stoppedAt, 20);
  EXPECT_EQ(due[0].deleteAfter, 30);

  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.category, "vm");
    EXPECT_EQ(r.level, log::Level::defaultLevel);
    lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"vm vm-001 -> running", "vm vm-001 -> stopped", "vm vm-001 -> stopped"}));

  capture.clear();
  NimbarError missing = failure(records.updateVM(VMID("vm-404"), VMState::running, 1, std::nullopt, std::nullopt));
  EXPECT_EQ(missing.code(), Code::notFound);
  EXPECT_EQ(missing.message(), "The VM vm-404 does not exist.");
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(VMRecords, ReadsOrderAndFilterByStateAndDueTime) {
  EXPECT_TRUE(run(records.vmsLeftRunning()).empty());
  add(VMState::running, 30);                 // vm-001
  add(VMState::stopped, 10, 100);            // vm-002: due exactly at 100
  add(VMState::booting, 20);                 // vm-003
  add(VMState::stopped, 5, 99);              // vm-004
  add(VMState::stopped, 1);                  // vm-005: no deleteAfter, never due
  add(VMState::stopping, 20, 1);             // vm-006: not stopped, never due
  add(VMState::warm, 40);                    // vm-007
  EXPECT_EQ(ids(run(records.vmsLeftRunning())),
            (std::vector<std::string>{"vm-003", "vm-006", "vm-001", "vm-007"}));
  EXPECT_EQ(ids(run(records.vmsDue(100))), (std::vector<std::string>{"vm-004", "vm-002"}));
  EXPECT_EQ(ids(run(records.vmsDue(99))), (std::vector<std::string>{"vm-004"}));
}

TEST_F(VMRecords, DatabaseFailuresOfReadsAndUpdatesAreMappedOnce) {
  const VM vm = add(VMState::booting, 1);
  db->pool().writeSync([](storage::Connection& c) { c.execute("DROP TABLE vms"); });
  log::ScopedCapture capture;
  for (auto* which : {"left running", "due"}) {
    NimbarError e = std::string(which) == "due" ? failure(records.vmsDue(0)) : failure(records.vmsLeftRunning());
    EXPECT_EQ(e.code(), Code::internal);
    EXPECT_TRUE(e.message().starts_with("Nimbar could not read the VMs: ")) << e.message();
    EXPECT_NE(e.message().find("no such table"), std::string::npos) << e.message();
  }
  NimbarError update = failure(records.updateVM(vm.id, VMState::running, 1, std::nullopt, std::nullopt));
  EXPECT_TRUE(update.message().starts_with("Nimbar could not record the state of vm-001: ")) << update.message();
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace nimbar::daemon

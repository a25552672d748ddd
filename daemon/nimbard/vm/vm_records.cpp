#include "daemon/nimbard/vm/vm_records.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/nimbard/vm/vm_values.h"
#include "kit/codec/enum_table.h"
#include "kit/foundation/nimbar_error.h"
#include "storage/db/connection.h"
#include "storage/rows/image_rows.h"
#include "storage/schema/nimbar_database.h"
#include "storage/stores/vm_queries.h"

namespace nimbar::daemon {

namespace {

// Called inside a catch: a NimbarError passes unchanged, a failure of the database itself becomes
// "Nimbar could not <activity>: <its text>" (no full stop after the database's own text).
[[noreturn]] void rethrowMapped(std::string_view activity) {
  try {
    throw;
  } catch (const NimbarError&) {
    throw;
  } catch (const std::exception& e) {
    throw NimbarError(NimbarError::Code::internal, "Nimbar could not " + std::string(activity) + ": " + e.what());
  }
}

}  // namespace

asio::awaitable<VM> DatabaseVMRecords::insertVM(std::function<VM(const VMID&)> make) {
  // `make` lives in this frame until the write has answered.
  auto body = [&make](storage::Connection& c) {
    VM vm = make(storage::allocateVMID(c));
    c.insert(storage::vmRows, vm);  // no conflict clause: an existing id fails the insert
    return vm;
  };
  try {
    co_return co_await database_->write(body);
  } catch (...) {
    rethrowMapped("add the VM");
  }
}

asio::awaitable<void> DatabaseVMRecords::updateVM(VMID id, VMState state, std::optional<std::int64_t> startedAt,
                                                  std::optional<std::int64_t> stoppedAt,
                                                  std::optional<std::int64_t> deleteAfter) {
  try {
    co_await database_->write([&](storage::Connection& c) {
      storage::updateVM(c, id, state, startedAt, stoppedAt, deleteAfter);
    });
  } catch (...) {
    rethrowMapped("record the state of " + id.rawValue());
  }
  VMLog::log().write(nimbar::log::Level::defaultLevel,
                     "vm " + id.rawValue() + " -> " + std::string(enumText(state)));
}

asio::awaitable<std::vector<VM>> DatabaseVMRecords::vmsLeftRunning() {
  try {
    co_return co_await database_->read([](storage::Connection& c) { return storage::vmsLeftRunning(c); });
  } catch (...) {
    rethrowMapped("read the VMs");
  }
}

asio::awaitable<std::vector<VM>> DatabaseVMRecords::vmsDue(std::int64_t forDeletionAt) {
  try {
    co_return co_await database_->read(
        [forDeletionAt](storage::Connection& c) { return storage::vmsDue(c, forDeletionAt); });
  } catch (...) {
    rethrowMapped("read the VMs");
  }
}

}  // namespace nimbar::daemon

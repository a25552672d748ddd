// VM identifiers ("vm-" and a number from the "vmCounter" row of app_state, always lifted above
// every stored VM's number, so no id is handed out twice) and the statements on the vms table.
// Functions of an open connection inside the caller's access.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/foundation/identifiers.h"
#include "kit/image/vm.h"
#include "storage/db/connection.h"

namespace nimbar::storage {

class NimbarDatabase;

// Hands out VM ids, each in a write of its own.
class VMIDAllocator {
 public:
  static constexpr std::string_view counterKey = "vmCounter";
  explicit VMIDAllocator(NimbarDatabase& database) : database_(&database) {}
  asio::awaitable<VMID> next();

 private:
  NimbarDatabase* database_;
};

// Needs a write; the caller inserts the VM row in the same write. internal when the counter holds
// no non-negative decimal number or cannot grow.
VMID allocateVMID(Connection& c);

std::optional<VM> vm(Connection& c, const VMID& id);
// Oldest first: by creation time, then id.
std::vector<VM> vms(Connection& c, VMState state);
std::vector<VM> vmsLeftRunning(Connection& c);
// Stopped VMs whose deleteAfter is at or before `at`, by deleteAfter, then id.
std::vector<VM> vmsDue(Connection& c, std::int64_t at);
// Writes any state; an absent time keeps the stored one. notFound "The VM <id> does not exist.".
void updateVM(Connection& c, const VMID& id, VMState state, std::optional<std::int64_t> startedAt,
              std::optional<std::int64_t> stoppedAt, std::optional<std::int64_t> deleteAfter);
// A missing row is no error.
void deleteVM(Connection& c, const VMID& id);

}  // namespace nimbar::storage

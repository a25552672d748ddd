// The VM rows the manager keeps: made at launch, updated on every state change, read after a
// daemon restart and by the clean-up of expired VM folders. Every failure is a NimbarError that
// names what was being done; every recorded state change leaves one line in the VM log.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kit/foundation/identifiers.h"
#include "kit/image/vm.h"

namespace nimbar::storage {
class NimbarDatabase;
}

namespace nimbar::daemon {

class VMRecordStore {
 public:
  virtual ~VMRecordStore() = default;
  // Allocates the next id, builds the row with `make` (which must only build it) and inserts it,
  // all in one write: a failure leaves no row and does not advance the id counter.
  virtual asio::awaitable<VM> insertVM(std::function<VM(const VMID&)> make) = 0;
  // Sets the state; each absent time keeps the stored one. notFound when no row has the id.
  virtual asio::awaitable<void> updateVM(VMID id, VMState state, std::optional<std::int64_t> startedAt,
                                         std::optional<std::int64_t> stoppedAt,
                                         std::optional<std::int64_t> deleteAfter) = 0;
  // Every VM not stopped, oldest first.
  virtual asio::awaitable<std::vector<VM>> vmsLeftRunning() = 0;
  // Stopped VMs whose deleteAfter is at or before `forDeletionAt`, by deleteAfter, then id.
  virtual asio::awaitable<std::vector<VM>> vmsDue(std::int64_t forDeletionAt) = 0;
};

// Over the daemon's database; no state of its own, so it may be used from any task at once.
class DatabaseVMRecords final : public VMRecordStore {
 public:
  explicit DatabaseVMRecords(std::shared_ptr<storage::NimbarDatabase> database) : database_(std::move(database)) {}

  asio::awaitable<VM> insertVM(std::function<VM(const VMID&)> make) override;
  asio::awaitable<void> updateVM(VMID id, VMState state, std::optional<std::int64_t> startedAt,
                                 std::optional<std::int64_t> stoppedAt,
                                 std::optional<std::int64_t> deleteAfter) override;
  asio::awaitable<std::vector<VM>> vmsLeftRunning() override;
  asio::awaitable<std::vector<VM>> vmsDue(std::int64_t forDeletionAt) override;

 private:
  std::shared_ptr<storage::NimbarDatabase> database_;
};

}  // namespace nimbar::daemon

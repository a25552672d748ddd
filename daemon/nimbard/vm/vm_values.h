// The values that cross the VM manager's boundary: what a caller asks a start for, where the VM
// reports, why VMs stop or are paused, and what the manager tells the rest of the daemon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/nimbard/vm/linux_vm_role.h"
#include "daemon/nimbard/vm/vm_driver.h"
#include "kit/codec/record_json.h"
#include "kit/foundation/identifiers.h"
#include "kit/image/vm.h"
#include "kit/log/logger.h"
#include "kit/run/epoch_time.h"

namespace nimbar::daemon {

// The log of the VM code (category "vm"): the manager and the records store write there.
namespace VMLog {
const nimbar::log::Logger& log();
}  // namespace VMLog

// A folder that may be shared into a VM and checks, just before it is used, that it still may.
class VerifiedShareFolder {
 public:
  virtual ~VerifiedShareFolder() = default;
  // Throws NimbarError when the folder may no longer be shared.
  virtual void verify() = 0;
};

// What a caller asks of one VM start. It checks nothing itself: the manager refuses a request
// that breaks the role rules before it does anything.
struct VMStartRequest {
  LinuxVMRole role = LinuxVMRole::run;
  AnyImageID imageId{};
  std::filesystem::path sourceDisk;
  std::optional<BuildID> buildId;
  std::optional<std::uint64_t> diskSize;
  std::optional<std::filesystem::path> seedDisk;
  bool rosetta = false;
  std::int64_t cpuCount = 0;
  std::uint64_t memorySize = 0;
  bool keepVM = false;
  std::optional<RunID> runId;
  std::optional<RecordJSON> profile;
  std::shared_ptr<VerifiedShareFolder> share;
};

// Where a started VM reports; every callback may be called on any thread.
struct VMSinks {
  std::function<void(const ConsoleLine&)> console = [](const ConsoleLine&) {};
  // requested bytes, bytes then free; called at most once per start, when it queues for memory.
  std::function<void(std::uint64_t, std::uint64_t)> waitingForMemory;
};

// Why the manager stopped a VM; shared by the manager and every holder of the started VM. The
// first message wins.
class VMFaultNote {
 public:
  std::optional<std::string> message() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // True when the note was empty and now holds `text`; a later text is dropped.
  bool set(std::string text) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(text);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

struct VMStopReason {
  enum class Kind { poweredOff, forced, guestStopped, error };
  Kind kind = Kind::forced;
  std::string text;  // error: what stopped the VM

  static VMStopReason poweredOff() { return {Kind::poweredOff, {}}; }
  static VMStopReason forced() { return {Kind::forced, {}}; }
  static VMStopReason guestStopped() { return {Kind::guestStopped, {}}; }
  static VMStopReason error(std::string text) { return {Kind::error, std::move(text)}; }
  // Case for case: a guest stop stays a guest stop, an error keeps its text.
  static VMStopReason of(const VMDriverStop& stop);
  bool operator==(const VMStopReason&) const = default;
};

enum class VMPauseReason { disk, sleep, checkpoint, standby };
inline constexpr VMPauseReason allVMPauseReasons[] = {VMPauseReason::disk, VMPauseReason::sleep,
                                                      VMPauseReason::checkpoint, VMPauseReason::standby};
// "disk", "sleep", "checkpoint", "standby".
std::string_view pauseReasonText(VMPauseReason reason) noexcept;
// Exactly one of the four texts; anything else is absent.
std::optional<VMPauseReason> pauseReasonFromText(std::string_view text) noexcept;

// Which VMs are paused and why at one moment; `generation` orders snapshots (higher is later).
struct VMPauseSnapshot {
  std::uint64_t generation = 0;
  std::map<VMID, std::set<VMPauseReason>> reasons;

  VMPauseSnapshot() = default;
  // Leaves out every VM without a reason.
  VMPauseSnapshot(std::uint64_t atGeneration, std::map<VMID, std::set<VMPauseReason>> byVM);
  std::set<VMID> paused() const;
  std::set<VMID> standby() const;
  bool operator==(const VMPauseSnapshot&) const = default;
};

// The outcome of pausing or resuming all VMs for one reason.
struct VMPauseChange {
  std::vector<VMID> changed;                // in the order the manager handled them
  std::map<VMID, std::string> failed;       // with the message that says why
  bool operator==(const VMPauseChange&) const = default;
};

// What the manager reports to the daemon's event sink.
namespace VMManagerEvents {
inline constexpr std::string_view latePauseText =
    "The VM stays paused: a pause that came back late could not be undone.";

struct WaitingForMemory {
  std::uint64_t requested = 0;
  std::uint64_t available = 0;
  bool operator==(const WaitingForMemory&) const = default;
};
struct State {
  VMID id;
  VMState state = VMState::booting;
  bool operator==(const State&) const = default;
};
struct Paused {
  VMID id;
  std::string message;
  bool operator==(const Paused&) const = default;
};
struct Resumed {
  VMID id;
  bool operator==(const Resumed&) const = default;
};
struct Stopped {
  VMID id;
  VMStopReason reason;
  bool operator==(const Stopped&) const = default;
};
// A failure no caller hears of: the event is its only trace, so the sink must log it.
struct CleanupFailed {
  VMID id;
  std::string message;
  bool operator==(const CleanupFailed&) const = default;
};
}  // namespace VMManagerEvents

using VMManagerEvent = std::variant<VMManagerEvents::WaitingForMemory, VMManagerEvents::State, VMManagerEvents::Paused,
                                    VMManagerEvents::Resumed, VMManagerEvents::Stopped, VMManagerEvents::CleanupFailed>;

}  // namespace nimbar::daemon

template <>
struct std::hash<nimbar::daemon::VMStopReason> {
  std::size_t operator()(const nimbar::daemon::VMStopReason& r) const noexcept {
    return std::hash<std::string>{}(r.text) * 31 + static_cast<std::size_t>(r.kind);
  }
};

#include "daemon/nimbard/vm/vm_values.h"

#include "kit/foundation/nimbar_log.h"

namespace nimbar::daemon {

const nimbar::log::Logger& VMLog::log() {
  static const nimbar::log::Logger logger = NimbarLog::logger("vm");
  return logger;
}

VMStopReason VMStopReason::of(const VMDriverStop& stop) {
  switch (stop.kind) {
    case VMDriverStop::Kind::guestStopped: return guestStopped();
    case VMDriverStop::Kind::error: return error(stop.text);
    case VMDriverStop::Kind::forced: break;
  }
  return forced();
}

std::string_view pauseReasonText(VMPauseReason reason) noexcept {
  switch (reason) {
    case VMPauseReason::disk: return "disk";
    case VMPauseReason::sleep: return "sleep";
    case VMPauseReason::checkpoint: return "checkpoint";
    case VMPauseReason::standby: break;
  }
  return "standby";
}

std::optional<VMPauseReason> pauseReasonFromText(std::string_view text) noexcept {
  for (VMPauseReason reason : allVMPauseReasons)
    if (pauseReasonText(reason) == text) return reason;
  return std::nullopt;
}

VMPauseSnapshot::VMPauseSnapshot(std::uint64_t atGeneration, std::map<VMID, std::set<VMPauseReason>> byVM)
    : generation(atGeneration), reasons(std::move(byVM)) {
  std::erase_if(reasons, [](const auto& entry) { return entry.second.empty(); });
}

std::set<VMID> VMPauseSnapshot::paused() const {
  std::set<VMID> ids;
  for (const auto& [id, why] : reasons)
    if (!why.empty()) ids.insert(id);
  return ids;
}

std::set<VMID> VMPauseSnapshot::standby() const {
  std::set<VMID> ids;
  for (const auto& [id, why] : reasons)
    if (why.contains(VMPauseReason::standby)) ids.insert(id);
  return ids;
}

}  // namespace nimbar::daemon

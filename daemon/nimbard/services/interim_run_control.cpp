#include "daemon/nimbard/services/interim_run_control.h"

#include <string>

namespace nimbar::daemon {

NimbarError InterimRunControl::unavailable() {
  return NimbarError(NimbarError::Code::invalidState, std::string(unavailableMessage));
}

std::map<std::string, std::string> InterimRunControl::resumeRefusals(const std::vector<Run>& runs) {
  // An empty map would tell the app that every ended run can be resumed, which this build cannot.
  std::map<std::string, std::string> refusals;
  for (const Run& run : runs) {
    if (isFinal(run.state)) refusals.emplace(run.id.rawValue(), std::string(unavailableMessage));
  }
  return refusals;
}

}  // namespace nimbar::daemon

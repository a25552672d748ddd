#include "daemon/nimbard/images/build_report.h"

namespace nimbar::daemon {

std::string_view BuildReport::rawText(Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::built:
      return "built";
    case Outcome::reused:
      return "reused";
    case Outcome::failed:
      return "failed";
    case Outcome::cancelled:
      return "cancelled";
  }
  return "failed";
}

std::optional<BuildReport::Outcome> BuildReport::outcomeOf(std::string_view text) noexcept {
  for (Outcome o : {Outcome::built, Outcome::reused, Outcome::failed, Outcome::cancelled})
    if (rawText(o) == text) return o;
  return std::nullopt;
}

const BuildVMProfile& BuildVMProfile::small() {
  static const BuildVMProfile profile{"small", 2, 4'294'967'296};
  return profile;
}

BuildMemoryRule BuildMemoryRule::forBaseBuild(BuildTrigger trigger) {
  if (trigger == BuildTrigger::manual) return BuildMemoryRule{Refuse{}};
  return BuildMemoryRule{WaitUpTo{runStartWait}};
}

}  // namespace nimbar::daemon

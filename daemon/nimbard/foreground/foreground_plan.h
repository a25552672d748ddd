// Pure operations that turn the resolved configuration into what the image builds take: the
// request of a golden (project) build, of a base build, and the share of memory VMs may use.
#pragma once

#include <string>

#include "daemon/nimbard/foreground/foreground_setup.h"
#include "daemon/nimbard/images/build_requests.h"

namespace nimbar::daemon {

struct ForegroundPlan {
  static constexpr double defaultMemoryFraction = 0.75;

  // Throws NimbarError (notFound) "No project is recorded for <folder>." when no project
  // settings file with a project id stands behind the folder.
  static GoldenBuildRequest goldenRequest(const ResolvedConfiguration& resolved, const std::string& folder,
                                          const AgentDefinition& agent);
  static BaseBuildRequest baseRequest(const ResolvedConfiguration& resolved, const AgentDefinition& agent);
  // vm.memoryBudgetPercent / 100 when it lies in 1...100, else 0.75.
  static double memoryFraction(const ResolvedConfiguration& resolved);
};

}  // namespace nimbar::daemon

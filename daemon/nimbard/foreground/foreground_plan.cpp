#include "daemon/nimbard/foreground/foreground_plan.h"

#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {
namespace {

bool keepVM(const ConfigGlobal& settings) { return settings.advanced && settings.advanced->keepVM.value_or(false); }

}  // namespace

GoldenBuildRequest ForegroundPlan::goldenRequest(const ResolvedConfiguration& resolved, const std::string& folder,
                                                 const AgentDefinition& agent) {
  if (!resolved.project || !resolved.project->projectID)
    throw NimbarError(NimbarError::Code::notFound, "No project is recorded for " + folder + ".");
  const auto& file = *resolved.project;
  GoldenBuildRequest request;
  request.projectId = *file.projectID;
  request.agent = agent;
  request.projectPath = file.recordedProjectPath.value_or(folder);
  // The key alone decides, whatever its value (null included); the section's faults pass through.
  if (file.parsed && file.hasImageKey) request.image = EffectiveImage(resolved.image);
  request.configSchema = file.parsed && file.schema ? *file.schema : 1;
  request.configHash = resolved.configHash;
  request.trigger = BuildTrigger::manual;
  request.keepVM = keepVM(resolved.settings);
  request.keepVersions =
      resolved.settings.images && resolved.settings.images->keepVersions ? *resolved.settings.images->keepVersions : 2;
  request.profile = BuildVMProfile::small();
  return request;
}

BaseBuildRequest ForegroundPlan::baseRequest(const ResolvedConfiguration& resolved, const AgentDefinition& agent) {
  return BaseBuildRequest(agent, std::string(EffectiveImage::linuxBase), BuildTrigger::manual,
                          BaseBuildRequest::defaultDiskBytes, keepVM(resolved.settings), BuildVMProfile::small());
}

double ForegroundPlan::memoryFraction(const ResolvedConfiguration& resolved) {
  const auto& vm = resolved.settings.vm;
  if (vm && vm->memoryBudgetPercent && *vm->memoryBudgetPercent >= 1 && *vm->memoryBudgetPercent <= 100)
    return static_cast<double>(*vm->memoryBudgetPercent) / 100.0;
  return defaultMemoryFraction;
}

}  // namespace nimbar::daemon

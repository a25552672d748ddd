#include "daemon/nimbard/api/policy/policy_calls.h"

#include <algorithm>

#include "daemon/nimbard/api/frame/request_checks.h"
#include "kit/run/daemon_stopping.h"

namespace nimbar::daemon {
namespace {

void refuseWhileStopping(const ServeState& state) {
  if (state.isStopping()) throw daemonStopping();
}

template <class Request>
Request policyRequest(std::string_view data) {
  return decodeRequest<Request>(data, Limit::allowRequestBytes);
}

Run storedRun(const ServeServices& services, const RunID& run) {
  std::optional<Run> stored = services.reader->get(run);
  if (!stored) throw notFound(run.rawValue());
  return std::move(*stored);
}

// The stored state says running and the run control drives the run.
void requireRunning(const ServeServices& services, const Run& run, std::string_view runIdText, std::string_view what) {
  const std::vector<RunID> active = services.runs->activeRuns();
  if (run.state == RunState::running && std::find(active.begin(), active.end(), run.id) != active.end()) return;
  throw NimbarError(NimbarError::Code::invalidState, "The run " + std::string(runIdText) + " is not Running. " +
                                                         std::string(what));
}

}  // namespace

LivePermissionChange setLivePermission(AgentPermissionMode setting, const Run& run, const ServeServices& services) {
  if (run.agentId != "claude-code") {
    return {std::nullopt, "This agent has no live permission mode: the setting applies at the next start."};
  }
  const std::optional<AgentLiveMode> mode = AgentLiveModes::forSetting(setting);
  if (!mode) return {std::nullopt, "This setting has no live mode: it applies at the next start."};
  return services.runs->setLivePermissionMode(run.id, *mode);
}

RunPolicyReply runPolicyCall(const ServeServices& services, std::string_view data) {
  const auto request = policyRequest<RunPolicyRequest>(data);
  return services.allow->policy(storedRun(services, runID(request.runId)));
}

SetNetworkModeReply setNetworkModeCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  refuseWhileStopping(state);
  const auto request = policyRequest<SetNetworkModeRequest>(data);
  const Run run = storedRun(services, runID(request.runId));
  requireRunning(services, run, request.runId, "The network mode of a run can only change while it runs.");
  return services.allow->setNetworkMode(request.mode, run);
}

SetAgentPermissionsReply setAgentPermissionsCall(const ServeServices& services, const ServeState& state,
                                                 std::string_view data) {
  refuseWhileStopping(state);
  const auto request = policyRequest<SetAgentPermissionsRequest>(data);
  const Run run = storedRun(services, runID(request.runId));
  SetAgentPermissionsReply reply = services.allow->setAgentPermissions(request.mode, run);
  if (run.state == RunState::running) {
    // The file is saved already: a live switch that cannot be made is told, never an error.
    const LivePermissionChange live = setLivePermission(request.mode, run, services);
    reply.liveAsked = live.asked;
    reply.liveRefusal = live.refusal;
  }
  return reply;
}

SetAgentModelReply setAgentModelCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  refuseWhileStopping(state);
  const auto request = policyRequest<SetAgentModelRequest>(data);
  const Run run = storedRun(services, runID(request.runId));
  return services.allow->setAgentModel(request.model, request.effort, run);
}

RunSettingsReply runSettingsCall(const ServeServices& services, std::string_view data) {
  const auto request = policyRequest<RunSettingsRequest>(data);
  return services.allow->runSettings(storedRun(services, runID(request.runId)));
}

SetProjectSettingReply setProjectSettingCall(const ServeServices& services, const ServeState& state,
                                             std::string_view data) {
  refuseWhileStopping(state);
  const auto request = policyRequest<SetProjectSettingRequest>(data);
  const RunID id = runID(request.runId);
  const std::optional<Run> run = services.reader->get(id);
  if (!run) throw NimbarError(NimbarError::Code::notFound, "The run does not exist.");
  return services.allow->setProjectSetting(request, *run);
}

AllowRuleReply allowRuleCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  refuseWhileStopping(state);
  const auto request = policyRequest<AllowRuleRequest>(data);
  const RunID id = runID(request.runId);
  const GatewayRule rule = services.gatewayRule(request.rule);
  const Run run = storedRun(services, id);
  requireRunning(services, run, request.runId, "A rule can only be added to a Running run.");
  return services.allow->add(rule, request.rule, run);
}

RemoveRuleReply removeRuleCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  refuseWhileStopping(state);
  const auto request = policyRequest<RemoveRuleRequest>(data);
  const RunID id = runID(request.runId);
  if (!SlotName::isValid(request.ruleId)) throw NimbarError(NimbarError::Code::invalidState, "The rule id is not valid.");
  const Run run = storedRun(services, id);
  requireRunning(services, run, request.runId, "A rule can only be removed from a Running run.");
  return services.allow->remove(request.ruleId, run);
}

}  // namespace nimbar::daemon

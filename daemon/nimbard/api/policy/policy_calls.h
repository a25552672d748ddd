// The run policy and project setting calls: a run's policy and settings rows, its network mode,
// the agent's permission setting (with the live switch of a running claude-code agent), model and
// effort, one project setting, and adding or removing an allow rule of a running run. Each
// decodes its request, checks the run id and its own fields, looks the run up, and for the calls
// that need it checks that the run is running, before the bundle's `allow` service is asked.
#pragma once

#include <string_view>

#include "daemon/nimbard/services/serve_services.h"
#include "daemon/nimbard/services/serve_state.h"

namespace nimbar::daemon {

// Asks a running claude-code agent to switch to the live mode of its new setting; a refusal is a
// text, never an error.
LivePermissionChange setLivePermission(AgentPermissionMode setting, const Run& run, const ServeServices& services);

RunPolicyReply runPolicyCall(const ServeServices& services, std::string_view data);
SetNetworkModeReply setNetworkModeCall(const ServeServices& services, const ServeState& state, std::string_view data);
SetAgentPermissionsReply setAgentPermissionsCall(const ServeServices& services, const ServeState& state,
                                                 std::string_view data);
SetAgentModelReply setAgentModelCall(const ServeServices& services, const ServeState& state, std::string_view data);
RunSettingsReply runSettingsCall(const ServeServices& services, std::string_view data);
SetProjectSettingReply setProjectSettingCall(const ServeServices& services, const ServeState& state,
                                             std::string_view data);
AllowRuleReply allowRuleCall(const ServeServices& services, const ServeState& state, std::string_view data);
RemoveRuleReply removeRuleCall(const ServeServices& services, const ServeState& state, std::string_view data);

}  // namespace nimbar::daemon

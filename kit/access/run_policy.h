// The policy view of one run: its gateway's rules and modes, its credential slots and the agent's
// permission, model and effort settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/vocab/agent_modes.h"
#include "kit/codec/record.h"
#include "kit/vocab/run_state.h"

namespace nimbar {

struct RunPolicyRequest {
  std::string runId{};
  bool operator==(const RunPolicyRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<RunPolicyRequest>) {
  return codec::record<RunPolicyRequest>(codec::kPlainRules, codec::field("runId", &RunPolicyRequest::runId));
}

struct RunPolicyRule {
  std::string id{};
  std::string host{};
  std::optional<std::int64_t> port{};
  std::vector<std::string> methods{};
  std::vector<std::string> paths{};
  bool hasCredential = false;
  bool addedDuringRun = false;
  bool removable = false;
  bool operator==(const RunPolicyRule&) const = default;
};
constexpr auto recordOf(std::type_identity<RunPolicyRule>) {
  using R = RunPolicyRule;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("id", &R::id),
                          codec::field("host", &R::host),
                          codec::field("port", &R::port),
                          codec::field("methods", &R::methods),
                          codec::field("paths", &R::paths),
                          codec::field("hasCredential", &R::hasCredential),
                          codec::field("addedDuringRun", &R::addedDuringRun),
                          codec::field("removable", &R::removable));
}

struct RunPolicyReply {
  bool live = false;
  std::string profile{};
  NetworkMode networkMode = NetworkMode::allowlist;
  std::vector<RunPolicyRule> rules{};
  std::vector<std::string> credentialSlots{};
  FilesystemMode filesystemMode = FilesystemMode::isolated;
  std::optional<ChangeApplyMode> changeApplyMode{};
  AgentPermissionMode agentPermissionMode = AgentPermissionMode::ask;
  bool agentPermissionsFixedByOpenMode = false;
  bool networkModeChangeable = false;
  std::optional<std::string> agentModel{};
  std::optional<std::string> agentEffort{};
  std::optional<std::vector<std::string>> agentModels{};
  std::optional<std::vector<std::string>> agentEffortLevels{};
  bool operator==(const RunPolicyReply&) const = default;
};
constexpr auto recordOf(std::type_identity<RunPolicyReply>) {
  using R = RunPolicyReply;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("live", &R::live),
                          codec::field("profile", &R::profile),
                          codec::field("networkMode", &R::networkMode),
                          codec::field("rules", &R::rules),
                          codec::field("credentialSlots", &R::credentialSlots),
                          codec::field("filesystemMode", &R::filesystemMode),
                          codec::field("changeApplyMode", &R::changeApplyMode),
                          codec::field("agentPermissionMode", &R::agentPermissionMode),
                          codec::field("agentPermissionsFixedByOpenMode", &R::agentPermissionsFixedByOpenMode),
                          codec::field("networkModeChangeable", &R::networkModeChangeable),
                          codec::field("agentModel", &R::agentModel),
                          codec::field("agentEffort", &R::agentEffort),
                          codec::field("agentModels", &R::agentModels),
                          codec::field("agentEffortLevels", &R::agentEffortLevels));
}

}  // namespace nimbar

// The four calls with which the app edits one run's policy from its live settings panel: network
// mode, agent permission setting, agent model and effort, and the removal of one allow rule. The
// records only carry values; the daemon checks a request when it answers it.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "kit/vocab/agent_modes.h"
#include "kit/codec/record.h"
#include "kit/vocab/run_state.h"

namespace nimbar {

struct SetNetworkModeRequest {
  std::string runId{};
  NetworkMode mode = NetworkMode::allowlist;
  bool operator==(const SetNetworkModeRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<SetNetworkModeRequest>) {
  using R = SetNetworkModeRequest;
  return codec::record<R>(codec::kPlainRules, codec::field("runId", &R::runId), codec::field("mode", &R::mode));
}

// `mode` is always the requested mode.
struct SetNetworkModeReply {
  std::string runId{};
  NetworkMode mode = NetworkMode::allowlist;
  bool operator==(const SetNetworkModeReply&) const = default;
};
constexpr auto recordOf(std::type_identity<SetNetworkModeReply>) {
  using R = SetNetworkModeReply;
  return codec::record<R>(codec::kPlainRules, codec::field("runId", &R::runId), codec::field("mode", &R::mode));
}

struct SetAgentPermissionsRequest {
  std::string runId{};
  AgentPermissionMode mode = AgentPermissionMode::ask;
  bool operator==(const SetAgentPermissionsRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<SetAgentPermissionsRequest>) {
  using R = SetAgentPermissionsRequest;
  return codec::record<R>(codec::kPlainRules, codec::field("runId", &R::runId), codec::field("mode", &R::mode));
}

struct SetAgentPermissionsReply {
  std::string runId{};
  AgentPermissionMode mode = AgentPermissionMode::ask;
  bool fixedByOpenMode = false;                 // always false from this daemon; the app ignores it
  std::optional<AgentLiveMode> liveAsked{};     // the live mode the running agent was asked to take
  std::optional<std::string> liveRefusal{};     // why the live mode was left as it was, for the user
  bool operator==(const SetAgentPermissionsReply&) const = default;
};
constexpr auto recordOf(std::type_identity<SetAgentPermissionsReply>) {
  using R = SetAgentPermissionsReply;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("runId", &R::runId),
                          codec::field("mode", &R::mode),
                          codec::field("fixedByOpenMode", &R::fixedByOpenMode),
                          codec::field("liveAsked", &R::liveAsked),
                          codec::field("liveRefusal", &R::liveRefusal));
}

// For `model` and `effort` alike: absent (or null) leaves the setting as it is, an empty text
// removes it so that the agent's own default applies, any other text sets it.
struct SetAgentModelRequest {
  std::string runId{};
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  bool operator==(const SetAgentModelRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<SetAgentModelRequest>) {
  using R = SetAgentModelRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("runId", &R::runId),
                          codec::field("model", &R::model),
                          codec::field("effort", &R::effort));
}

// The settings in force after the call; absent when none is set.
struct SetAgentModelReply {
  std::string runId{};
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  bool operator==(const SetAgentModelReply&) const = default;
};
constexpr auto recordOf(std::type_identity<SetAgentModelReply>) {
  using R = SetAgentModelReply;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("runId", &R::runId),
                          codec::field("model", &R::model),
                          codec::field("effort", &R::effort));
}

struct RemoveRuleRequest {
  std::string runId{};
  std::string ruleId{};
  bool operator==(const RemoveRuleRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<RemoveRuleRequest>) {
  using R = RemoveRuleRequest;
  return codec::record<R>(codec::kPlainRules, codec::field("runId", &R::runId), codec::field("ruleId", &R::ruleId));
}

struct RemoveRuleReply {
  std::string runId{};
  std::string ruleId{};
  // The project settings file the rule was also deleted from; absent when only the running
  // gateway dropped it.
  std::optional<std::string> file{};
  bool operator==(const RemoveRuleReply&) const = default;
};
constexpr auto recordOf(std::type_identity<RemoveRuleReply>) {
  using R = RemoveRuleReply;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("runId", &R::runId),
                          codec::field("ruleId", &R::ruleId),
                          codec::field("file", &R::file));
}

}  // namespace nimbar

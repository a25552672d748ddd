// A network allow rule as the daemon hands it to a run's gateway, and the messages that add an
// allow rule to a running run (which carry the rule in its settings-file form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"
#include "kit/config/config_rule.h"

namespace nimbar {

enum class RuleProtocol { http, tcp };
constexpr auto enumOf(std::type_identity<RuleProtocol>) {
  using enum RuleProtocol;
  return codec::enumeration<RuleProtocol>("RuleProtocol", {{http, "http"}, {tcp, "tcp"}});
}

struct Rule {
  std::string id{};
  std::optional<std::string> name{};
  std::optional<RuleProtocol> protocol{};
  std::string host{};
  std::optional<std::int64_t> port{};
  std::optional<std::vector<std::string>> methods{};
  std::optional<std::vector<std::string>> paths{};
  std::optional<std::string> credential{};
  std::optional<std::int64_t> maxRequestBytes{};
  std::optional<bool> websocket{};
  std::optional<std::string> schema{};
  bool operator==(const Rule&) const = default;
};
constexpr auto recordOf(std::type_identity<Rule>) {
  using R = Rule;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("id", &R::id),
                          codec::field("name", &R::name),
                          codec::field("protocol", &R::protocol),
                          codec::field("host", &R::host),
                          codec::field("port", &R::port),
                          codec::field("methods", &R::methods),
                          codec::field("paths", &R::paths),
                          codec::field("credential", &R::credential),
                          codec::field("maxRequestBytes", &R::maxRequestBytes),
                          codec::field("websocket", &R::websocket),
                          codec::field("schema", &R::schema));
}

struct AllowRuleRequest {
  std::string runId{};
  ConfigRule rule{};
  bool operator==(const AllowRuleRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<AllowRuleRequest>) {
  using R = AllowRuleRequest;
  return codec::record<R>(codec::kPlainRules, codec::field("runId", &R::runId), codec::field("rule", &R::rule));
}

struct AllowRuleReply {
  std::string runId{};
  std::string ruleId{};
  std::string file{};
  bool operator==(const AllowRuleReply&) const = default;
};
constexpr auto recordOf(std::type_identity<AllowRuleReply>) {
  using R = AllowRuleReply;
  return codec::record<R>(codec::kPlainRules, codec::field("runId", &R::runId), codec::field("ruleId", &R::ruleId),
                          codec::field("file", &R::file));
}

}  // namespace nimbar

#include "config/model/not_applicable.h"

#include "config/model/security_profile.h"

namespace nimbar::config {

const std::vector<NotApplicableRules::Rule>& NotApplicableRules::rules() {
  static const std::vector<Rule> table = [] {
    const auto apply = KeyPath::keys({"run", "changes", "apply"});
    const auto fsMode = KeyPath::keys({"run", "filesystem", "mode"});
    const auto quic = KeyPath::keys({"run", "network", "quic"});
    const auto tls = KeyPath::keys({"run", "network", "tlsPassthrough"});
    const auto netMode = KeyPath::keys({"run", "network", "mode"});
    return std::vector<Rule>{
        {apply, fsMode, "direct", std::string(ChangeHandling::directWritesReason)},
        {quic, netMode, "allowlist", std::string(allowlistModeReason)},
        {quic, netMode, "blocked", std::string(blockedModeReason)},
        {tls, netMode, "blocked", std::string(blockedModeReason)},
        {quic, netMode, "agent-mcp", std::string(agentMcpModeReason)},
        {tls, netMode, "agent-mcp", std::string(agentMcpModeReason)},
    };
  }();
  return table;
}

std::optional<NotApplicable> NotApplicableRules::mark(const KeyPath& key, const ConfigNode& root) {
  for (const auto& rule : rules()) {
    if (!(rule.key == key)) continue;
    const auto* controller = root.node(rule.controller);
    if (controller == nullptr) continue;
    const auto* text = controller->stringValue();
    if (text == nullptr || *text != rule.value) continue;
    return NotApplicable{rule.reason, rule.controller};
  }
  return std::nullopt;
}

}  // namespace nimbar::config

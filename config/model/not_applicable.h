// Keys that have no effect under the current value of another key: the apply mode of captured
// changes under direct writes, QUIC and TLS passthrough under some network modes. The mark
// travels beside the key's value in its origin; the value itself is never touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/model/config_node.h"
#include "config/model/key_path.h"

namespace nimbar::config {

struct NotApplicable {
  std::string reason;
  KeyPath because;  // the controlling key

  // "not applicable: blocked mode".
  std::string display() const { return "not applicable: " + reason; }
  bool operator==(const NotApplicable&) const = default;
};

struct NotApplicableRules {
  struct Rule {
    KeyPath key;
    KeyPath controller;
    std::string value;  // the controller's text that triggers the rule
    std::string reason;
    bool operator==(const Rule&) const = default;
  };

  static constexpr std::string_view allowlistModeReason = "allowlist mode";
  static constexpr std::string_view blockedModeReason = "blocked mode";
  static constexpr std::string_view agentMcpModeReason = "agent-mcp mode";

  // The fixed table, made once.
  static const std::vector<Rule>& rules();

  // The mark of `key` in the tree whose root is `root` (the first matching rule), or none: only
  // the exact key is marked, and only by a controlling string equal to the rule's value.
  static std::optional<NotApplicable> mark(const KeyPath& key, const ConfigNode& root);
};

}  // namespace nimbar::config

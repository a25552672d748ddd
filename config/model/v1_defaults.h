// The default tree of settings schema 1, the schema of this version: the built-in defaults with
// eight keys replaced by what this version offers (features it lacks read as off, zero or empty;
// install scripts are not blocked). This tree, not the plain built-in one, is the default level
// of every run's configuration.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "config/model/config_node.h"

namespace nimbar::platform {
class HostMemory;
}

namespace nimbar::config {

struct V1Defaults {
  // One replacement value: a boolean, an integer or an empty mapping.
  struct EmptyMapping {
    bool operator==(const EmptyMapping&) const = default;
  };
  using Value = std::variant<bool, std::int64_t, EmptyMapping>;

  struct Row {
    std::string key;       // dotted path in the built-in tree
    Value value;
    std::string gateRule;  // the version-gate rule that governs the key
    std::string source;    // the design reference of the row
    bool operator==(const Row&) const = default;
  };

  static const std::vector<Row>& rows();
  // The agents with a definition in this version: claude-code, codex.
  static const std::vector<std::string>& bundledAgentIDs();

  static ConfigNode tree(std::uint64_t physicalMemory);
  static ConfigNode treeForThisMac();
  static ConfigNode treeFor(const platform::HostMemory& host);
};

}  // namespace nimbar::config

// The `mcp` section: for each MCP server found on the host, by name, how it reaches a run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/config/config_enums.h"
#include "kit/config/config_kind.h"

namespace nimbar {

struct ConfigMcpServersEntry {
  std::optional<std::vector<std::string>> hosts{};
  std::optional<ConfigMcpWay> way{};
  bool operator==(const ConfigMcpServersEntry&) const = default;
};

struct ConfigMcp {
  using ServersEntry = ConfigMcpServersEntry;
  std::optional<std::map<std::string, ServersEntry>> servers{};
  bool operator==(const ConfigMcp&) const = default;
};

constexpr auto recordOf(std::type_identity<ConfigMcp::ServersEntry>) {
  using R = ConfigMcp::ServersEntry;
  return codec::record<R>(kConfigRecordRules, codec::field("hosts", &R::hosts), codec::field("way", &R::way));
}
constexpr auto recordOf(std::type_identity<ConfigMcp>) {
  using R = ConfigMcp;
  return codec::record<R>(kConfigRecordRules, codec::field("servers", &R::servers));
}

}  // namespace nimbar

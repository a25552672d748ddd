// Setting enumerations that several sections of the settings files share. Their raw texts are the
// same as those of the run, VM, MCP and gateway enumerations elsewhere, which convert by raw text.
#pragma once

#include <type_traits>

#include "kit/codec/enum_table.h"

namespace nimbar {

enum class ConfigNetworkMode { allowlist, open, blocked, agentMcp };
enum class ConfigMcpWay { off, copy, connect };
enum class ConfigGuestOS { linux, macos };
enum class ConfigFilesystemMode { isolated, direct };
enum class ConfigChangeApply { manual, automatic };
enum class ConfigChangeReview { runEnd, turnEnd };

constexpr auto enumOf(std::type_identity<ConfigNetworkMode>) {
  using enum ConfigNetworkMode;
  return codec::enumeration<ConfigNetworkMode>(
      "ConfigNetworkMode", {{allowlist, "allowlist"}, {open, "open"}, {blocked, "blocked"}, {agentMcp, "agent-mcp"}});
}
constexpr auto enumOf(std::type_identity<ConfigMcpWay>) {
  using enum ConfigMcpWay;
  return codec::enumeration<ConfigMcpWay>("ConfigMcpWay", {{off, "off"}, {copy, "copy"}, {connect, "connect"}});
}
constexpr auto enumOf(std::type_identity<ConfigGuestOS>) {
  using enum ConfigGuestOS;
  return codec::enumeration<ConfigGuestOS>("ConfigGuestOS", {{linux, "linux"}, {macos, "macos"}});
}
constexpr auto enumOf(std::type_identity<ConfigFilesystemMode>) {
  using enum ConfigFilesystemMode;
  return codec::enumeration<ConfigFilesystemMode>("ConfigFilesystemMode", {{isolated, "isolated"}, {direct, "direct"}});
}
constexpr auto enumOf(std::type_identity<ConfigChangeApply>) {
  using enum ConfigChangeApply;
  return codec::enumeration<ConfigChangeApply>("ConfigChangeApply", {{manual, "manual"}, {automatic, "automatic"}});
}
constexpr auto enumOf(std::type_identity<ConfigChangeReview>) {
  using enum ConfigChangeReview;
  return codec::enumeration<ConfigChangeReview>("ConfigChangeReview", {{runEnd, "run-end"}, {turnEnd, "turn-end"}});
}

}  // namespace nimbar

// The agent's permission setting at start, and its live permission mode inside a running
// terminal session, which the agent steps through with Shift+Tab.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "kit/codec/enum_table.h"

namespace nimbar {

// The permission setting with which a run's agent is started.
enum class AgentPermissionMode { ask, acceptEdits, skip };

constexpr auto enumOf(std::type_identity<AgentPermissionMode>) {
  using enum AgentPermissionMode;
  return codec::enumeration<AgentPermissionMode>("AgentPermissionMode",
                                                 {{ask, "ask"}, {acceptEdits, "acceptEdits"}, {skip, "skip"}});
}

// The agent's own permission mode inside its terminal session.
enum class AgentLiveMode { defaultMode, acceptEdits, plan, bypassPermissions };

constexpr auto enumOf(std::type_identity<AgentLiveMode>) {
  using enum AgentLiveMode;
  return codec::enumeration<AgentLiveMode>("AgentLiveMode", {{defaultMode, "default"},
                                                             {acceptEdits, "acceptEdits"},
                                                             {plan, "plan"},
                                                             {bypassPermissions, "bypassPermissions"}});
}

namespace AgentLiveModes {

// The longest cycle has four modes, so one change never needs more presses than this.
inline constexpr int maxPresses = 3;

// What a terminal sends for Shift+Tab.
inline constexpr std::array<std::byte, 3> shiftTab{std::byte{0x1B}, std::byte{0x5B}, std::byte{0x5A}};

// The live mode a running agent is switched to when its setting changes; none when the setting
// takes effect only at the agent's next start.
std::optional<AgentLiveMode> forSetting(AgentPermissionMode setting);

// "Ask", "Accept edits", "Plan", "Allow all".
std::string_view label(AgentLiveMode mode);

// The order in which each Shift+Tab press moves the agent on; wraps to the start after the end.
std::span<const AgentLiveMode> cycle(bool bypassInCycle);

// Shift+Tab presses that move the agent from `from` to `to`; none when either is not in the cycle.
std::optional<int> presses(AgentLiveMode from, AgentLiveMode to, bool bypassInCycle);

}  // namespace AgentLiveModes

}  // namespace nimbar

#include "kit/vocab/agent_modes.h"

namespace nimbar::AgentLiveModes {

namespace {
constexpr std::array<AgentLiveMode, 3> kCycle{AgentLiveMode::defaultMode, AgentLiveMode::acceptEdits,
                                              AgentLiveMode::plan};
constexpr std::array<AgentLiveMode, 4> kCycleWithBypass{AgentLiveMode::defaultMode, AgentLiveMode::acceptEdits,
                                                        AgentLiveMode::plan, AgentLiveMode::bypassPermissions};

std::optional<int> positionIn(std::span<const AgentLiveMode> cycle, AgentLiveMode mode) {
  for (std::size_t i = 0; i < cycle.size(); ++i)
    if (cycle[i] == mode) return static_cast<int>(i);
  return std::nullopt;
}
}  // namespace

std::optional<AgentLiveMode> forSetting(AgentPermissionMode setting) {
  switch (setting) {
    case AgentPermissionMode::ask: return AgentLiveMode::defaultMode;
    case AgentPermissionMode::skip: return AgentLiveMode::bypassPermissions;
    case AgentPermissionMode::acceptEdits: return std::nullopt;
  }
  return std::nullopt;
}

std::string_view label(AgentLiveMode mode) {
  switch (mode) {
    case AgentLiveMode::defaultMode: return "Ask";
    case AgentLiveMode::acceptEdits: return "Accept edits";
    case AgentLiveMode::plan: return "Plan";
    case AgentLiveMode::bypassPermissions: return "Allow all";
  }
  return {};
}

std::span<const AgentLiveMode> cycle(bool bypassInCycle) {
  if (bypassInCycle) return kCycleWithBypass;
  return kCycle;
}

std::optional<int> presses(AgentLiveMode from, AgentLiveMode to, bool bypassInCycle) {
  const auto modes = cycle(bypassInCycle);
  const auto i = positionIn(modes, from);
  const auto j = positionIn(modes, to);
  if (!i || !j) return std::nullopt;
  const int n = static_cast<int>(modes.size());
  return (*j - *i + n) % n;
}

}  // namespace nimbar::AgentLiveModes

// The levels of the configuration fold, lowest first, with what each one says about itself: its
// rank, its display badge and the letter of the key tables that governs what it may set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "kit/codec/enum_table.h"
#include "kit/config/config_key_info.h"

namespace nimbar {

// `default_` is the built-in default configuration (raw text "default"); `projectAgent` is the
// run section of the Project file's entry for the run's agent, taken as `run`. Cases compare by
// rank: a higher level overrides a lower one.
enum class ConfigLevel { default_, global, agent, project, projectAgent, run };

constexpr auto enumOf(std::type_identity<ConfigLevel>) {
  using enum ConfigLevel;
  return codec::enumeration<ConfigLevel>("ConfigLevel", {{default_, "default"},
                                                         {global, "global"},
                                                         {agent, "agent"},
                                                         {project, "project"},
                                                         {projectAgent, "projectAgent"},
                                                         {run, "run"}});
}

// 1 for the defaults up to 6 for the run request; the order of the cases.
constexpr std::int64_t rank(ConfigLevel level) { return static_cast<std::int64_t>(level) + 1; }

// An upper-case label for display; the two project levels share "PROJECT".
constexpr std::string_view badge(ConfigLevel level) {
  switch (level) {
    case ConfigLevel::default_: return "DEFAULT";
    case ConfigLevel::global: return "GLOBAL";
    case ConfigLevel::agent: return "AGENT";
    case ConfigLevel::project:
    case ConfigLevel::projectAgent: return "PROJECT";
    case ConfigLevel::run: return "RUN";
  }
  return {};
}

// The key-table letter whose permission governs a level; none for the built-in defaults, which
// may hold every key.
constexpr std::optional<ConfigKeyInfo::Level> keyTableLevel(ConfigLevel level) {
  switch (level) {
    case ConfigLevel::default_: return std::nullopt;
    case ConfigLevel::global: return ConfigKeyInfo::Level::global;
    case ConfigLevel::agent: return ConfigKeyInfo::Level::agent;
    case ConfigLevel::project:
    case ConfigLevel::projectAgent: return ConfigKeyInfo::Level::project;
    case ConfigLevel::run: return ConfigKeyInfo::Level::run;
  }
  return std::nullopt;
}

// The levels this version offers: agent files and a project file's per-agent run sections wait
// for a later one.
inline constexpr std::array<ConfigLevel, 4> kConfigLevelsFirstVersion{ConfigLevel::default_, ConfigLevel::global,
                                                                      ConfigLevel::project, ConfigLevel::run};

}  // namespace nimbar

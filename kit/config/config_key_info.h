// One row of a settings key table: a dotted key path (a `*` segment stands for any member name of
// an open map), its class, the levels that may set it, its built-in default and a fix hint. Rows
// have no JSON form; the configuration fold reads their paths and levels.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/enum_table.h"
#include "kit/foundation/json_value.h"

namespace nimbar {

struct ConfigKeyInfo {
  enum class KeyClass { run, image };
  // One letter per level of the fold that a row admits; the built-in defaults are not restricted.
  enum class Level { global, agent, project, run };

  std::string path;
  std::optional<KeyClass> keyClass;
  std::vector<Level> levels;  // stored in the order G, A, P, R
  std::optional<JSONValue> defaultValue;
  std::optional<std::string> hint;

  bool operator==(const ConfigKeyInfo&) const = default;
  std::size_t hash() const noexcept;
};

constexpr auto enumOf(std::type_identity<ConfigKeyInfo::KeyClass>) {
  using enum ConfigKeyInfo::KeyClass;
  return codec::enumeration<ConfigKeyInfo::KeyClass>("ConfigKeyInfo.KeyClass", {{run, "run"}, {image, "image"}});
}
constexpr auto enumOf(std::type_identity<ConfigKeyInfo::Level>) {
  using enum ConfigKeyInfo::Level;
  return codec::enumeration<ConfigKeyInfo::Level>("ConfigKeyInfo.Level",
                                                  {{global, "G"}, {agent, "A"}, {project, "P"}, {run, "R"}});
}

}  // namespace nimbar

template <>
struct std::hash<nimbar::ConfigKeyInfo> {
  std::size_t operator()(const nimbar::ConfigKeyInfo& v) const noexcept { return v.hash(); }
};

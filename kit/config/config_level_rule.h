// Which level of the configuration fold may set which key. The rule is built once per process
// from the paths and levels of all four key tables into a trie of path segments, where `*`
// stands for any member name of a map; a key takes the levels of the deepest row on its path
// that lists some, uniting the levels of a named row and a `*` row found at the same depth. A
// literal `*` in an asked path follows only the `*` child.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/codec/coding_error.h"
#include "kit/config/config_key_info.h"
#include "kit/config/config_level.h"

namespace nimbar {

class ConfigLevelRule {
 public:
  // A rule over the given tables, taken in order; a path in several tables gets the union of
  // their rows' levels.
  explicit ConfigLevelRule(std::span<const std::vector<ConfigKeyInfo>* const> tables);
  ~ConfigLevelRule();
  ConfigLevelRule(ConfigLevelRule&&) noexcept;
  ConfigLevelRule& operator=(ConfigLevelRule&&) noexcept;

  // The rule of the four key tables (agent, base image, global, project), built on first use.
  static const ConfigLevelRule& shared();

  // Whether `level` may set the key at `path`. A path's name segments count up to its first list
  // position: every element of `run.ports` is judged as `run.ports`.
  bool maySet(ConfigLevel level, const codec::CodingPath& path) const;
  // The same for a dotted key path such as "run.vm.cpus" (empty segments are dropped).
  bool maySet(ConfigLevel level, std::string_view dottedPath) const;

  // The same for the key names of a path whose list positions the caller has already cut off.
  bool maySetKeys(ConfigLevel level, std::span<const std::string_view> keys) const;

  // Whether the tables know `path` as a key (a section when it holds a mapping); an empty
  // mapping there is taken even from a level that may not set it. A path through a list
  // position names no section, and the defaults get no early yes here.
  bool isSection(ConfigLevel level, const codec::CodingPath& path) const;
  bool isSection(ConfigLevel level, std::string_view dottedPath) const;
  // The same for the key names of a path that has no list position.
  bool isSectionKeys(ConfigLevel level, std::span<const std::string_view> keys) const;

  // The levels of the deepest row on the path that lists some, or none.
  std::optional<std::uint8_t> levelBits(std::span<const std::string_view> keys) const;

  struct Node;  // a trie node; defined in the implementation

 private:

  std::unique_ptr<Node> root_;
};

}  // namespace nimbar

// Which level of the configuration fold may set which key. The rule is built once per process
// from the paths and levels of all four key tables into a trie of path segments, where `*`
// stands for any member name of a map; a key takes the levels of the deepest row on its path
// that lists some, uniting the levels of a named row and a `*` row found at the same depth.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/codec/coding_error.h"
#include "kit/codec/enum_table.h"
#include "kit/config/config_key_info.h"

namespace nimbar {

// The levels of the fold, lowest first. `default_` is the built-in default configuration (raw
// text "default"); `projectAgent` is the run section of the Project file's entry for the run's
// agent, taken as `run`.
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

  // The table letter of a fold level; none for the built-in defaults, which may set every key.
  static std::optional<ConfigKeyInfo::Level> letter(ConfigLevel level);

  // Whether `level` may set the key at `path`. A path's name segments count up to its first list
  // position: every element of `run.ports` is judged as `run.ports`.
  bool maySet(ConfigLevel level, const codec::CodingPath& path) const;
  // The same for a dotted key path such as "run.vm.cpus" (empty segments are dropped).
  bool maySet(ConfigLevel level, std::string_view dottedPath) const;

  // Whether the tables know `path` as a key (a section when it holds a mapping); an empty
  // mapping there is taken even from a level that may not set it.
  bool isSection(ConfigLevel level, const codec::CodingPath& path) const;
  bool isSection(ConfigLevel level, std::string_view dottedPath) const;

  struct Node;  // a trie node; defined in the implementation

 private:
  bool maySetSegments(ConfigLevel level, std::span<const std::string_view> segments) const;
  bool isSectionSegments(ConfigLevel level, std::span<const std::string_view> segments) const;

  std::unique_ptr<Node> root_;
};

}  // namespace nimbar

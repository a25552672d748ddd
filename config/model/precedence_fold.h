// The precedence fold: up to six level inputs (default, global, agent, project, projectAgent,
// run) folded, weakest first, into one tree with the origin of every key. A stronger level's value
// replaces a weaker one's, mappings fold key by key, and the elements of the eight union lists
// gather from every level. Values a level may not set, and values that would change a key's kind,
// are left out and reported; the fold itself never fails.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/config_node.h"
#include "config/model/key_path.h"
#include "config/model/value_origin.h"
#include "kit/config/config_level.h"

namespace nimbar {
enum class ConfigKind;  // kit/config/config_kind.h
}

namespace nimbar::config {

struct LevelInput {
  ConfigLevel level = ConfigLevel::default_;
  ConfigNode tree;

  // The inputs a settings document gives: Global one global input (every top key but "schema"
  // and "kind"); Project one project input ("run", "auto", "mcp", "image") and, when the agent
  // has a "run" entry under "agents", one projectAgent input holding that entry; Agent one agent
  // input ("run"); BaseImage none. A root that is no mapping counts as an empty one.
  static std::vector<LevelInput> levels(const ConfigNode& documentRoot, ConfigKind kind,
                                        const std::optional<std::string>& agentID = std::nullopt);

  bool operator==(const LevelInput&) const = default;
};

struct RefusedValue {
  static constexpr std::string_view notAtThisLevelHint =
      "remove the key from this file, or set it in a file whose level may set it (spec 13.4)";
  static constexpr std::string_view typeHint =
      "give the key the same type it has in the other configuration files, or remove it";

  ConfigLevel level = ConfigLevel::default_;
  KeyPath path;  // the root for a whole refused level
  SourceMark mark;
  std::string reason;
  std::string hint;

  RefusedValue() = default;
  RefusedValue(ConfigLevel l, KeyPath p, SourceMark m, std::string r, std::optional<std::string> h = std::nullopt)
      : level(l), path(std::move(p)), mark(std::move(m)), reason(std::move(r)),
        hint(h ? std::move(*h) : std::string(notAtThisLevelHint)) {}
  bool operator==(const RefusedValue&) const = default;
};

struct DroppedAllowRule {
  std::string id;
  ConfigNode rule;
  ValueOrigin origin;
  ValueOrigin disabledBy;
  bool operator==(const DroppedAllowRule&) const = default;
};

struct IgnoredDisable {
  std::string id;
  ValueOrigin origin;
  bool operator==(const IgnoredDisable&) const = default;
};

struct FoldResult {
  ConfigNode tree;
  EffectiveOrigins origins;
  std::vector<DroppedAllowRule> droppedAllowRules;
  std::vector<IgnoredDisable> ignoredDisables;
  std::vector<RefusedValue> refused;

  const ConfigNode* value(const KeyPath& path) const noexcept { return tree.node(path); }
  bool operator==(const FoldResult&) const = default;
};

struct PrecedenceFold {
  static const KeyPath& allowKey();    // run.network.allow
  static const KeyPath& disableKey();  // run.network.disable
  static const KeyPath& denyKey();     // run.network.deny
  static const KeyPath& excludeKey();  // run.security.exclude
  static const KeyPath& profileKey();  // run.profile
  // The eight lists whose elements gather from every level.
  static const std::array<KeyPath, 8>& unionLists();
  // The pattern texts of the built-in secret-file exclusions, in list order.
  static const std::vector<std::string>& builtInExcludePatterns();
  // "<built-in>", line 0, column 0.
  static const SourceMark& builtInExcludeMark();

  // Inputs in any order (those of one level keep their order). `agentRuleIDs` names the agent's
  // own allow rules, which no disable entry removes.
  static FoldResult fold(std::vector<LevelInput> inputs, const std::set<std::string>& agentRuleIDs = {});
  static FoldResult fold(std::vector<LevelInput> inputs, const std::set<std::string>& agentRuleIDs,
                         const std::vector<std::string>& builtInExcludes);

  // Whether a document of `level` may set the key (list positions judged by their list key);
  // the defaults may set anything, projectAgent only keys under `run`.
  static bool maySet(const KeyPath& path, ConfigLevel level);
  // Whether the key tables know the path as a key or section; never through a list position,
  // never outside `run` at projectAgent.
  static bool isSection(const KeyPath& path, ConfigLevel level);
};

}  // namespace nimbar::config

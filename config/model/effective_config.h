// The folded configuration of a run: the tree with the mark of every value, the origin of every
// key, and the forms the rest of the daemon reads: canonical JSON of the values, its SHA-256 (the
// run's configHash), the origins document, and the typed Global and image models. Everything is
// computed when the value is made, so an existing value always agrees with its tree; the one edit
// (an allow rule added during a run) makes a new value.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/model/config_node.h"
#include "config/model/value_origin.h"
#include "kit/foundation/diagnostic.h"

namespace nimbar {
class JSONValue;
struct ConfigGlobal;
struct ConfigImage;
struct ConfigRun;
struct ConfigRule;
}  // namespace nimbar

namespace nimbar::config {

// The check over a whole folded tree that the configuration validation provides.
using WholeTreeCheck = std::function<std::vector<Diagnostic>(const ConfigNode& tree)>;

class EffectiveConfig {
 public:
  // Throws NimbarError: internal for an integer no double holds exactly or a non-finite number;
  // configInvalid (one diagnostic at the deepest node on the failing path) when the typed models
  // cannot be read from the tree.
  EffectiveConfig(ConfigNode tree, EffectiveOrigins origins, std::vector<std::string> addedAllowRules = {});

  const ConfigNode& tree() const noexcept { return tree_; }
  const EffectiveOrigins& origins() const noexcept { return origins_; }
  const std::string& canonicalJSON() const noexcept { return canonicalJSON_; }  // UTF-8 bytes
  const std::string& configHash() const noexcept { return configHash_; }
  const std::string& originsJSON() const noexcept { return originsJSON_; }  // UTF-8 bytes
  const std::vector<std::string>& allowRulesAddedDuringRun() const noexcept { return allowRulesAddedDuringRun_; }
  const ConfigGlobal& settings() const noexcept { return *settings_; }
  const ConfigImage& image() const noexcept { return *image_; }
  // The run section of `settings`, or one with every section absent; no defaults filled in.
  ConfigRun run() const;
  const ConfigNode* value(const KeyPath& path) const noexcept { return tree_.node(path); }

  // A new configuration whose `run.network.allow` holds the rule (replacing the first item with
  // its id), whose origins say where it was written, and whose added-rule list ends with its id.
  // The new tree must pass `validateWhole` (the builder's check) as a settings file must: an error
  // finding fails the edit with configInvalid carrying the findings. This value is not changed.
  EffectiveConfig addingAllowRule(const ConfigRule& rule, const ValueOrigin& writtenAt, const WholeTreeCheck& validateWhole) const;

  // The JSON value of a tree (marks left out; a later repeated key wins); throws for an integer
  // no double holds exactly.
  static JSONValue jsonValue(const ConfigNode& tree);
  static std::string canonicalJSONOf(const ConfigNode& tree);
  static std::string configHashOf(const ConfigNode& tree);
  static JSONValue originsJSONValue(const EffectiveOrigins& origins);
  // A JSON value as a tree, every node carrying `mark`: whole numbers in [-2^63, 2^63) become
  // integers, object members come in ascending name order.
  static ConfigNode node(const JSONValue& value, const SourceMark& mark);

  bool operator==(const EffectiveConfig& other) const;

 private:
  ConfigNode tree_;
  EffectiveOrigins origins_;
  std::string canonicalJSON_;
  std::string configHash_;
  std::string originsJSON_;
  std::vector<std::string> allowRulesAddedDuringRun_;
  std::shared_ptr<const ConfigGlobal> settings_;
  std::shared_ptr<const ConfigImage> image_;
};

}  // namespace nimbar::config

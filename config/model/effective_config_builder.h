// The one road from a run's level inputs to its effective configuration: fold, refuse every value
// a level could not set, run the whole-tree check, make the EffectiveConfig, and hand back the
// fold's side results beside the check's warnings.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "config/model/effective_config.h"
#include "config/model/precedence_fold.h"

namespace nimbar::config {

class EffectiveConfigBuilder {
 public:
  struct Output {
    EffectiveConfig config;
    std::vector<Diagnostic> warnings;
    std::vector<DroppedAllowRule> droppedAllowRules;
    std::vector<IgnoredDisable> ignoredDisables;
    bool operator==(const Output&) const = default;
  };

  // `validateWhole` must be safe to call from any thread; any error it returns fails the build.
  explicit EffectiveConfigBuilder(WholeTreeCheck validateWhole) : validateWhole_(std::move(validateWhole)) {}

  // A shared builder whose check finds nothing, made once.
  static const EffectiveConfigBuilder& withoutWholeValidation();

  const WholeTreeCheck& validateWhole() const noexcept { return validateWhole_; }

  // Throws NimbarError: configInvalid with one error per refused value (the check does not run
  // then), configInvalid with every finding when the check reports an error, or the error of the
  // effective configuration.
  Output build(std::vector<LevelInput> inputs, const std::set<std::string>& agentRuleIDs = {}) const;
  Output buildFolded(const FoldResult& folded) const;

  static Diagnostic diagnostic(const RefusedValue& refused);

 private:
  WholeTreeCheck validateWhole_;
};

}  // namespace nimbar::config

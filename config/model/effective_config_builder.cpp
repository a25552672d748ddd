#include "config/model/effective_config_builder.h"

#include "kit/foundation/nimbar_error.h"

namespace nimbar::config {

const EffectiveConfigBuilder& EffectiveConfigBuilder::withoutWholeValidation() {
  static const EffectiveConfigBuilder builder([](const ConfigNode&) { return std::vector<Diagnostic>{}; });
  return builder;
}

Diagnostic EffectiveConfigBuilder::diagnostic(const RefusedValue& refused) {
  return Diagnostic(refused.mark.file, refused.mark.line, refused.mark.column, refused.path.description(), refused.reason,
                    refused.hint);
}

EffectiveConfigBuilder::Output EffectiveConfigBuilder::build(std::vector<LevelInput> inputs,
                                                             const std::set<std::string>& agentRuleIDs) const {
  return buildFolded(PrecedenceFold::fold(std::move(inputs), agentRuleIDs, PrecedenceFold::builtInExcludePatterns()));
}

EffectiveConfigBuilder::Output EffectiveConfigBuilder::buildFolded(const FoldResult& folded) const {
  if (!folded.refused.empty()) {
    std::vector<Diagnostic> diagnostics;
    diagnostics.reserve(folded.refused.size());
    for (const auto& r : folded.refused) diagnostics.push_back(diagnostic(r));
    throw NimbarError::configInvalid(std::move(diagnostics));
  }
  auto findings = validateWhole_(folded.tree);
  for (const auto& d : findings)
    if (d.severity == Diagnostic::Severity::error) throw NimbarError::configInvalid(std::move(findings));
  return Output{EffectiveConfig(folded.tree, folded.origins), std::move(findings), folded.droppedAllowRules,
                folded.ignoredDisables};
}

}  // namespace nimbar::config

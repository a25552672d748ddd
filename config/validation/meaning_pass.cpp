#include "config/validation/meaning_pass.h"

#include <algorithm>
#include <tuple>

#include "config/validation/meaning_checks.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/unicode/unicode.h"

namespace nimbar::config {

void sortInFileOrder(std::vector<Diagnostic>& diagnostics) {
  struct Keyed {
    std::string key;
    std::size_t index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(diagnostics.size());
  for (std::size_t i = 0; i < diagnostics.size(); ++i)
    keyed.push_back({unicode::toNFC(diagnostics[i].keyPath).value_or(diagnostics[i].keyPath), i});
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    const Diagnostic& x = diagnostics[a.index];
    const Diagnostic& y = diagnostics[b.index];
    return std::tie(x.line, x.column, a.key) < std::tie(y.line, y.column, b.key);
  });
  std::vector<Diagnostic> sorted;
  sorted.reserve(diagnostics.size());
  for (const auto& k : keyed) sorted.push_back(std::move(diagnostics[k.index]));
  diagnostics = std::move(sorted);
}

std::vector<Diagnostic> MeaningPass::check(const ConfigNode& root, const MeaningContext& context) {
  const MeaningFile file(root, context);
  std::vector<Diagnostic> out;
  for (auto* step : {&PathChecks::check, &ContradictionChecks::check, &ImageChecks::check, &UserChecks::check,
                     &NetworkChecks::check, &VolumeChecks::check, &PortChecks::check, &McpChecks::check,
                     &FirewallChecks::check, &ContextChecks::check}) {
    auto found = step(file);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  sortInFileOrder(out);
  return out;
}

std::vector<Diagnostic> MeaningPass::check(const ConfigDocument& document, const MeaningContext& context) {
  return check(document.root(), context);
}

void MeaningPass::validate(const ConfigDocument& document, const MeaningContext& context) {
  auto found = check(document, context);
  if (!found.empty()) throw NimbarError::configInvalid(std::move(found));
}

}  // namespace nimbar::config

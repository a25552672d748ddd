#include "config/validation/schema_pass.h"

#include <algorithm>

#include "config/validation/schema_checks.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::config::SchemaPass {

const std::vector<std::string>& kindNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto kind : enumCases<ConfigKind>()) out.emplace_back(enumText(kind));
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

std::optional<SchemaLevel> level(ConfigKind kind) { return SchemaCheckContext(kind).level(); }

std::variant<ConfigKind, KindFinding> kindOf(const ConfigNode& root) {
  std::string names;
  for (const auto& name : kindNames()) names += (names.empty() ? "" : ", ") + name;
  const std::string kindHint = "write the kind of the file: one of " + names;
  if (!root.entries())
    return KindFinding{SchemaFinding::make(root.mark(), KeyPath(),
                                           "the file must be a mapping, not " + std::string(root.typeDescription()),
                                           "write the file as keys and values, starting with schema and kind")};
  const auto* entry = root.entry("kind");
  if (!entry) return KindFinding{SchemaFinding::make(root.mark(), KeyPath(), "missing required key `kind`", kindHint)};
  if (const auto* text = entry->value.stringValue())
    if (const auto kind = enumFrom<ConfigKind>(*text)) return *kind;
  return KindFinding{SchemaFinding::make(entry->value.mark(), KeyPath::keys({"kind"}),
                                         SchemaFinding::display(entry->value) + " is not one of " + names, kindHint)};
}

std::vector<Diagnostic> check(const ConfigNode& root, std::optional<ConfigKind> expectedKind) {
  ConfigKind kind{};
  if (expectedKind) {
    kind = *expectedKind;
  } else {
    auto read = kindOf(root);
    if (auto* finding = std::get_if<KindFinding>(&read)) return {std::move(finding->diagnostic)};
    kind = std::get<ConfigKind>(read);
  }
  SchemaCheckContext context(kind);
  SchemaChecks::checkFile(context, root, kind);
  auto findings = context.takeDiagnostics();
  // Key-path texts compare byte by byte, which for UTF-8 is code point order.
  std::stable_sort(findings.begin(), findings.end(), [](const Diagnostic& a, const Diagnostic& b) {
    if (a.line != b.line) return a.line < b.line;
    if (a.column != b.column) return a.column < b.column;
    return a.keyPath < b.keyPath;
  });
  return findings;
}

std::vector<Diagnostic> check(const ConfigDocument& document, std::optional<ConfigKind> expectedKind) {
  return check(document.root(), expectedKind);
}

void validate(const ConfigDocument& document, std::optional<ConfigKind> expectedKind) {
  auto findings = check(document, expectedKind);
  if (!findings.empty()) throw NimbarError::configInvalid(std::move(findings));
}

}  // namespace nimbar::config::SchemaPass

#include "config/validation/gate_schema_version.h"

#include "config/model/settings_folder.h"

namespace nimbar::config {

std::optional<Diagnostic> SchemaVersionGate::check(const ConfigNode& root) {
  const ConfigNode::Entry* entry = root.entry("schema");
  if (entry == nullptr) return std::nullopt;
  const auto n = entry->value.wholeNumber();
  if (!n || *n < 0 || *n == current) return std::nullopt;
  const std::string number = std::to_string(*n);
  const std::string currentText = std::to_string(current);
  std::string problem;
  std::string hint;
  if (*n < current) {
    problem = "schema " + number + " is older than " + currentText + ", and " + std::string(olderProblem);
    hint = "rewrite the file for schema " + currentText;
  } else {
    problem = std::string(newerProblem) + " (schema " + number + "; this version reads schema " + currentText + ")";
    hint = "update Nimbar, or use a file written for schema " + currentText;
  }
  const SourceMark& at = entry->value.mark();
  return Diagnostic(at.file, at.line, at.column, "schema", std::move(problem), std::move(hint));
}

namespace {

LegacyKeys::Key key(std::string path, std::string replacement, LegacyKeys::Place place = LegacyKeys::Place::sameFile) {
  GateKeyPattern pattern(path);
  return {std::move(path), std::move(replacement), place, std::move(pattern)};
}

std::string hintFor(const LegacyKeys::Key& row, const KeyPath& path) {
  if (row.place == LegacyKeys::Place::sameFile) return "use " + row.replacement;
  const auto& parts = path.components();
  if (parts.size() > 1 && parts[1].isKey())
    return "use " + row.replacement + " in " + std::string(kSettingsFolderDisplay) + "/projects/" + parts[1].keyText() +
           "/config.yaml";
  return "use " + row.replacement + " in the project's own file";
}

}  // namespace

const std::vector<LegacyKeys::Key>& LegacyKeys::keys() {
  static const std::vector<Key> table{
      key("changes.autoApprove", "run.changes.apply"),
      key("changes.autoApplyTiming", "run.changes.apply"),
      key("changes.reviewTiming", "run.changes.review"),
      key("projects.<id>.autoApprove", "run.changes.apply", Place::projectFile),
      key("vm.defaultGuest", "image.os"),
  };
  return table;
}

std::vector<Diagnostic> LegacyKeys::check(const ConfigNode& root) {
  std::vector<Diagnostic> out;
  const auto& table = keys();
  root.walk([&](const KeyPath& path, const ConfigNode& node, const SourceMark* keyMark) {
    for (const auto& row : table) {
      if (!row.pattern.matches(path)) continue;
      const SourceMark& at = keyMark != nullptr ? *keyMark : node.mark();
      out.emplace_back(at.file, at.line, at.column, path.description(), "a revision-1 key, replaced by " + row.replacement,
                       hintFor(row, path));
      return;
    }
  });
  return out;
}

}  // namespace nimbar::config

// The frame of the schema pass: a context that collects the findings of one pass over one file,
// the check primitives that test one node against one rule, and `SchemaFinding`, which builds a
// finding and turns values, types, levels and file kinds into the words of the messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/config_node.h"
#include "config/model/key_path.h"
#include "kit/config/config_key_info.h"
#include "kit/config/config_kind.h"
#include "kit/foundation/diagnostic.h"
#include "kit/foundation/json_value.h"

namespace nimbar::config {

using SchemaLevel = ConfigKeyInfo::Level;
using SchemaHint = std::optional<std::string_view>;

namespace SchemaFinding {

// Every schema finding is an error with a hint and no related line.
Diagnostic make(const SourceMark& at, const KeyPath& path, std::string problem, std::string hint,
                Diagnostic::KeyPathRole role = Diagnostic::KeyPathRole::label);

// A node as messages show it: booleans and numbers bare, texts in double quotes (unescaped),
// lists and mappings by their type words, null as "null".
std::string display(const ConfigNode& node);
// Whole values inside the signed 64-bit range as integer digits, others as the shortest text
// that reads back as the same double.
std::string display(double value);

std::string_view typeName(const JSONValue& value);
std::string typeHint(std::string_view expected);

// The Levenshtein distance counted in user-perceived characters, letter case counting.
std::size_t editDistance(std::string_view a, std::string_view b);
// The earliest candidate at the smallest distance, when that distance is at most 2.
std::optional<std::string> closest(std::string_view text, std::span<const std::string> candidates);

std::string_view place(SchemaLevel level);
std::string_view fileName(ConfigKind kind);
// "a", "a or b", "a, b or c".
std::string list(std::span<const std::string> words);

}  // namespace SchemaFinding

class SchemaCheckContext {
 public:
  explicit SchemaCheckContext(ConfigKind kind);

  ConfigKind kind() const noexcept { return kind_; }
  std::optional<SchemaLevel> level() const noexcept { return level_; }
  const std::vector<Diagnostic>& diagnostics() const noexcept { return diagnostics_; }
  void setDiagnostics(std::vector<Diagnostic> diagnostics) { diagnostics_ = std::move(diagnostics); }
  std::vector<Diagnostic> takeDiagnostics() { return std::move(diagnostics_); }

  // Each primitive adds at most one finding (requireKeys one per missing key).
  const ConfigNode::Mapping* mapping(const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
  const ConfigNode::Sequence* sequence(const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
  void boolean(const ConfigNode& node, const KeyPath& path, SchemaHint hint = std::nullopt);
  void integer(const ConfigNode& node, const KeyPath& path, std::optional<std::int64_t> minimum,
               std::optional<std::int64_t> maximum, SchemaHint hint = std::nullopt);
  void number(const ConfigNode& node, const KeyPath& path, std::optional<double> minimum,
              std::optional<double> maximum, SchemaHint hint = std::nullopt);
  void string(const ConfigNode& node, const KeyPath& path, std::optional<std::string_view> pattern,
              SchemaHint hint = std::nullopt);
  void oneOf(const ConfigNode& node, const KeyPath& path, std::span<const std::string> choices,
             SchemaHint hint = std::nullopt);
  void constant(const ConfigNode& node, const KeyPath& path, const JSONValue& value, SchemaHint hint = std::nullopt);
  void unknownKey(const ConfigNode::Entry& entry, const KeyPath& path, std::span<const std::string> known);
  void keyMatches(const ConfigNode::Entry& entry, const KeyPath& path, std::string_view pattern,
                  SchemaHint hint = std::nullopt);
  void requireKeys(std::span<const std::string> keys, const ConfigNode& node, const KeyPath& path);
  // True when the key may be set in this file; otherwise a level finding is added.
  bool permits(const ConfigNode::Entry& entry, const KeyPath& path, std::span<const SchemaLevel> levels);

  // True when the pattern's first match search passes the text (the whole text when anchored).
  static bool matches(std::string_view pattern, std::string_view text);
  // True when the pattern compiles (it is then cached for the life of the process).
  static bool compiles(std::string_view pattern);
  // Begins with "^" and ends with an unescaped "$".
  static bool isAnchored(std::string_view pattern) noexcept;

 private:
  void wrongType(const ConfigNode& node, const KeyPath& path, std::string_view expected, SchemaHint hint);
  void range(const ConfigNode& node, const KeyPath& path, double value, std::optional<double> minimum,
             std::optional<double> maximum, SchemaHint hint);
  void add(const SourceMark& at, const KeyPath& path, std::string problem, std::string hint,
           Diagnostic::KeyPathRole role = Diagnostic::KeyPathRole::label);

  ConfigKind kind_;
  std::optional<SchemaLevel> level_;
  std::vector<Diagnostic> diagnostics_;
};

}  // namespace nimbar::config

// The settings schema as data: one `SectionSpec` per closed mapping, open mapping or list, each
// row naming a key, the levels that may set it, its value rule and hint. One walker runs them all,
// so every section follows the same order of tests and the same wording.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/validation/schema_check_context.h"

namespace nimbar::config {

struct SectionSpec;

// How one value is tested: by a primitive of the check context, or by a nested section.
struct ValueRule {
  enum class Kind { boolean, integer, number, string, oneOf, constant, section };
  Kind kind = Kind::string;
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;
  std::optional<std::string> pattern;
  std::vector<std::string> choices;
  JSONValue constant;
  const SectionSpec* section = nullptr;
  std::optional<std::string> hint;
};

struct KeyRow {
  std::string key;
  std::vector<SchemaLevel> levels;  // empty: allowed at every level, not level-tested
  ValueRule rule;
};

struct SectionSpec {
  enum class Shape {
    closed,      // known keys only; the rest are unknown
    open,        // any key matching `keyPattern`; every value checked by `item`
    list,        // every item checked by `item`
    anyMapping,  // must be a mapping; nothing inside is tested
  };
  // The section's place written dotted, with `*` for any key of an open mapping and `[*]` for
  // any item ("run.network", "vm.profiles.*", "image.files[*]"); a rule's place is "rule".
  std::string path;
  Shape shape = Shape::closed;
  std::vector<KeyRow> rows;           // closed: in the order keys are compared
  std::vector<std::string> keys;      // closed: the key list handed to unknownKey
  std::vector<std::string> required;  // closed: sought after the entries, in this order
  std::string keyPattern;             // open
  ValueRule item;                     // open and list

  const KeyRow* row(std::string_view key) const noexcept;
};

// Runs one section over `node` at `path`; `hint` serves only when the node has the wrong type
// (and, in an open mapping, for keys that miss the key pattern).
void runSection(SchemaCheckContext& context, const SectionSpec& spec, const ConfigNode& node, const KeyPath& path,
                SchemaHint hint = std::nullopt);
void runRule(SchemaCheckContext& context, const ValueRule& rule, const ConfigNode& node, const KeyPath& path);

}  // namespace nimbar::config

// The version gate: settings the schema knows but this version does not offer. One fixed table of
// rules, each a key pattern, the file kinds it applies to and the value it refuses; a check walks
// a settings tree once and reports each refused key (nothing below a reported key is reported).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/config_node.h"
#include "config/validation/gate_key_pattern.h"
#include "kit/foundation/diagnostic.h"

namespace nimbar::config {

namespace VersionGate {

inline constexpr std::string_view notAvailable = "not available in this version";

enum class Kind : std::uint8_t { global, project, agent, baseImage };
std::string_view rawText(Kind kind);
std::optional<Kind> kindFrom(std::string_view text);
inline constexpr Kind allKinds[] = {Kind::global, Kind::project, Kind::agent, Kind::baseImage};

// A scalar of a setting: a string never equals a Boolean or an integer.
struct Scalar {
  std::variant<std::string, bool, std::int64_t> value;
  bool operator==(const Scalar&) const = default;
  // A Boolean, a string, or a whole number (integer, or whole float that fits 64 bits).
  static std::optional<Scalar> of(const ConfigNode& node);
  // Strings between double quotes (nothing escaped), "true"/"false", decimal numbers.
  std::string description() const;
};

struct Condition {
  enum class Case : std::uint8_t { present, nonEmpty, equals, notEquals, greaterThan };
  Case kind = Case::present;
  std::optional<Scalar> scalar;        // equals, notEquals
  std::int64_t bound = 0;              // greaterThan
  bool operator==(const Condition&) const = default;

  bool refuses(const ConfigNode& node) const;
  bool namesValue() const { return kind == Case::equals || kind == Case::notEquals || kind == Case::greaterThan; }
};

struct Rule {
  std::string id;
  std::set<Kind> kinds;
  std::string path;
  Condition condition;
  std::string feature;
  std::string instead;
  std::string source;  // where the decision is recorded; never shown
  GateKeyPattern pattern;
};

struct Finding {
  const Rule* rule;
  KeyPath path;
  ConfigNode::Located located;
};

const std::vector<Rule>& rules();
Rule agentEnabled(const std::vector<std::string>& agentIDs);
std::vector<Finding> findings(const ConfigNode& root);
Diagnostic diagnostic(const Finding& finding);
std::vector<Diagnostic> check(const ConfigNode& root);

}  // namespace VersionGate

}  // namespace nimbar::config

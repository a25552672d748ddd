// Before the per-key schema checks: the file's schema number (this version reads schema 1 only)
// and the keys of the older settings revision, each reported with the key that replaces it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/config_node.h"
#include "config/validation/gate_key_pattern.h"
#include "kit/foundation/diagnostic.h"

namespace nimbar::config {

namespace SchemaVersionGate {
inline constexpr std::int64_t current = 1;
inline constexpr std::string_view newerProblem = "This file was written by a newer Nimbar";
inline constexpr std::string_view olderProblem = "migrations are not available in this version";
std::optional<Diagnostic> check(const ConfigNode& root);
}  // namespace SchemaVersionGate

namespace LegacyKeys {
enum class Place : std::uint8_t { sameFile, projectFile };
struct Key {
  std::string path;  // dotted; "<id>" stands for any one key
  std::string replacement;
  Place place = Place::sameFile;
  GateKeyPattern pattern;
};
const std::vector<Key>& keys();
// In walk order.
std::vector<Diagnostic> check(const ConfigNode& root);
}  // namespace LegacyKeys

}  // namespace nimbar::config

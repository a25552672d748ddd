// A pattern of key paths written like a key path: "run.network.allow[*].protocol",
// "agents.<id>.run", "agents.<id other than a, b>.enabled". Patterns come only from built-in
// tables; a malformed one stops the process when its table is built.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/key_path.h"

namespace nimbar::config {

class GateKeyPattern {
 public:
  struct Key {
    std::string text;
    bool operator==(const Key&) const = default;
  };
  struct AnyKey {
    std::set<std::string> except;
    bool operator==(const AnyKey&) const = default;
  };
  struct AnyIndex {
    bool operator==(const AnyIndex&) const = default;
  };
  using Step = std::variant<Key, AnyKey, AnyIndex>;

  // Aborts with "empty step in pattern ...", "bad placeholder in pattern ..." or "bad key in
  // pattern ..." for a malformed text.
  explicit GateKeyPattern(std::string_view text);
  explicit GateKeyPattern(std::vector<Step> steps) : steps_(std::move(steps)) {}

  const std::vector<Step>& steps() const noexcept { return steps_; }
  // Exactly as many components as steps, each fitting its step; the key "0" is never an index.
  bool matches(const KeyPath& path) const;

  bool operator==(const GateKeyPattern&) const = default;

 private:
  std::vector<Step> steps_;
};

}  // namespace nimbar::config

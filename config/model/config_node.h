// The configuration tree: every settings file, the built-in defaults and a run request's values
// are held as ConfigNode trees in which every value and every mapping key carries the SourceMark
// of where it was written. Nodes are immutable: sequences and mappings share their storage, so a
// copy of a tree costs a reference count, and a changed tree is a new tree that shares whatever
// it did not change.
//
// Nothing here reads files or throws: a lookup that finds nothing answers absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/model/key_path.h"
#include "config/model/source_mark.h"

namespace nimbar::config {

class ConfigNode {
 public:
  struct Entry;
  struct Located;
  using Sequence = std::vector<ConfigNode>;
  using Mapping = std::vector<Entry>;

  // The seven cases, in this order; integers and floats stay apart (1 is never 1.0).
  enum class Kind : std::uint8_t { boolean, integer, floating, string, sequence, mapping, null };

  // What a node holds. Texts compare as canonically equivalent Unicode, floats by IEEE
  // comparison (NaN equals nothing, 0.0 equals -0.0), sequences and mappings item by item with
  // marks; entries in order, nothing ever sorts them.
  class Value {
   public:
    Value() noexcept : v_(std::monostate{}) {}  // null
    static Value null() { return Value(); }
    static Value boolean(bool b) { return Value(Storage(std::in_place_index<0>, b)); }
    static Value integer(std::int64_t i) { return Value(Storage(std::in_place_index<1>, i)); }
    static Value floating(double d) { return Value(Storage(std::in_place_index<2>, d)); }
    static Value string(std::string s) { return Value(Storage(std::in_place_index<3>, std::move(s))); }
    static Value sequence(Sequence items);
    static Value mapping(Mapping entries);

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool operator==(const Value& other) const;

   private:
    friend class ConfigNode;
    using Storage = std::variant<bool, std::int64_t, double, std::string, std::shared_ptr<const Sequence>,
                                 std::shared_ptr<const Mapping>, std::monostate>;
    explicit Value(Storage v) : v_(std::move(v)) {}
    Storage v_;
  };

  ConfigNode() = default;  // null, with an empty mark
  ConfigNode(Value value, SourceMark mark) : value_(std::move(value)), mark_(std::move(mark)) {}

  // Shorthands for the common cases.
  static ConfigNode boolean(bool b, SourceMark mark) { return {Value::boolean(b), std::move(mark)}; }
  static ConfigNode integer(std::int64_t i, SourceMark mark) { return {Value::integer(i), std::move(mark)}; }
  static ConfigNode floating(double d, SourceMark mark) { return {Value::floating(d), std::move(mark)}; }
  static ConfigNode string(std::string s, SourceMark mark) { return {Value::string(std::move(s)), std::move(mark)}; }
  static ConfigNode sequence(Sequence items, SourceMark mark);
  static ConfigNode mapping(Mapping entries, SourceMark mark);
  static ConfigNode null(SourceMark mark) { return {Value::null(), std::move(mark)}; }

  const Value& value() const noexcept { return value_; }
  const SourceMark& mark() const noexcept { return mark_; }
  Kind kind() const noexcept { return value_.kind(); }

  // Typed reading; each answers only for its own case and never converts text.
  bool isNull() const noexcept { return kind() == Kind::null; }
  std::optional<bool> boolValue() const noexcept;
  std::optional<std::int64_t> intValue() const noexcept;
  // An integer, or a float that is finite, whole and in [-2^63, 2^63).
  std::optional<std::int64_t> wholeNumber() const noexcept;
  // A float, or an integer as the nearest double.
  std::optional<double> doubleValue() const noexcept;
  const std::string* stringValue() const noexcept;
  const Sequence* sequence() const noexcept;  // empty list for an empty sequence
  const Mapping* entries() const noexcept;    // empty list for an empty mapping
  // The keys of a mapping in order, repeats kept; empty for any other case.
  std::vector<std::string> keys() const;
  // "a boolean", "an integer", "a number", "a string", "a sequence", "a mapping", "null".
  std::string_view typeDescription() const noexcept;
  static std::string_view typeDescription(Kind kind) noexcept;

  // The first entry whose key is canonically equivalent to `key`; none for a non-mapping.
  const Entry* entry(std::string_view key) const noexcept;
  // The value under `key` (as `entry`), or none.
  const ConfigNode* operator[](std::string_view key) const noexcept;
  // The item at `index` of a sequence, or none (negative, past the end, or no sequence).
  const ConfigNode* at(std::int64_t index) const noexcept;

  struct Nearest;
  // The deepest node the path reaches from here and how many steps were followed.
  Nearest locateNearest(const KeyPath& path) const;
  // The node at the whole path, or none; no fallback to the nearest node.
  std::optional<Located> locate(const KeyPath& path) const;
  const ConfigNode* node(const KeyPath& path) const noexcept;
  std::optional<SourceMark> markAt(const KeyPath& path) const;

  // Every node below and including this one, each before its children, sequence items and
  // mapping entries in order (a repeated key is visited under the same path as the first).
  using Visitor = std::function<void(const KeyPath& path, const ConfigNode& node, const SourceMark* keyMark)>;
  void walk(const Visitor& visit) const;

  // Same values in the same shape (entry order counts), every mark left aside.
  bool isEqualIgnoringMarks(const ConfigNode& other) const;

  // Full equality, marks included.
  bool operator==(const ConfigNode& other) const { return mark_ == other.mark_ && value_ == other.value_; }

 private:
  void walkFrom(KeyPath& path, const SourceMark* keyMark, const Visitor& visit) const;

  Value value_;
  SourceMark mark_;
};

struct ConfigNode::Entry {
  std::string key;
  SourceMark keyMark;
  ConfigNode value;

  Entry() = default;
  Entry(std::string k, SourceMark km, ConfigNode v) : key(std::move(k)), keyMark(std::move(km)), value(std::move(v)) {}
  bool operator==(const Entry& other) const;
};

// A node found by key path; `keyMark` is that of the mapping key it stands under (none for the
// root and for sequence items).
struct ConfigNode::Located {
  ConfigNode node;
  std::optional<SourceMark> keyMark;

  const SourceMark& valueMark() const noexcept { return node.mark(); }
  bool operator==(const Located&) const = default;
};

inline ConfigNode ConfigNode::sequence(Sequence items, SourceMark mark) {
  return {Value::sequence(std::move(items)), std::move(mark)};
}
inline ConfigNode ConfigNode::mapping(Mapping entries, SourceMark mark) {
  return {Value::mapping(std::move(entries)), std::move(mark)};
}

struct ConfigNode::Nearest {
  Located located;
  std::size_t matched = 0;
};

}  // namespace nimbar::config

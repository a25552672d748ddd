// A place in a configuration tree: a list of steps from the root, each a mapping key or a
// sequence index. One text form (`description`), read back by a strict parser that refuses
// malformed text with a message and a position counted in user-perceived characters (grapheme
// clusters), the unit users see.
//
// Keys compare as canonically equivalent Unicode (a precomposed "é" equals "e" + U+0301); the key
// "0" and the index 0 are different steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbar::config {

bool sameTextSlow(std::string_view a, std::string_view b);

// True when two texts are canonically equivalent: equal bytes answer at once, and two unequal
// ASCII texts (keys nearly always are) never reach the Unicode tables.
inline bool sameText(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // A leading ASCII character is a starter that no normalisation moves or changes.
  if (!a.empty() && !b.empty() && a[0] != b[0] && static_cast<unsigned char>(a[0]) < 0x80 &&
      static_cast<unsigned char>(b[0]) < 0x80)
    return false;
  for (const char c : a)
    if (static_cast<unsigned char>(c) >= 0x80) return sameTextSlow(a, b);
  for (const char c : b)
    if (static_cast<unsigned char>(c) >= 0x80) return sameTextSlow(a, b);
  return false;
}

class KeyPath {
 public:
  class Component {
   public:
    static Component key(std::string text) { return Component(std::move(text)); }
    // A negative index stops the process: no path may hold one.
    static Component index(std::int64_t position);

    bool isKey() const noexcept { return step_.index() == 0; }
    bool isIndex() const noexcept { return step_.index() == 1; }
    // The key text; empty for an index.
    const std::string& keyText() const noexcept;
    // The index; -1 for a key.
    std::int64_t indexValue() const noexcept { return isIndex() ? std::get<1>(step_) : -1; }

    bool operator==(const Component& other) const;
    std::size_t hash() const noexcept;

   private:
    explicit Component(std::string text) : step_(std::move(text)) {}
    explicit Component(std::int64_t position) : step_(position) {}
    std::variant<std::string, std::int64_t> step_;
  };

  // The refusal of `parse`: "empty key (at character 0)".
  class ParseError : public std::exception {
   public:
    ParseError(std::string message, std::int64_t offset);
    const std::string& message() const noexcept { return message_; }
    std::int64_t offset() const noexcept { return offset_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const ParseError& o) const { return message_ == o.message_ && offset_ == o.offset_; }

   private:
    std::string message_;
    std::int64_t offset_;
    std::string description_;
  };

  KeyPath() = default;  // the root
  explicit KeyPath(std::vector<Component> components);
  // A path of key steps, taken unchanged (an empty key included).
  static KeyPath keys(std::initializer_list<std::string_view> keys);
  static KeyPath keys(std::span<const std::string> keys);
  static KeyPath keys(std::span<const std::string_view> keys);

  // The path a text names; throws ParseError. The empty text is the root.
  static KeyPath parse(std::string_view text);
  // The same without throwing: the path, or nothing with the refusal in `error` when given.
  static std::optional<KeyPath> tryParse(std::string_view text, ParseError* error = nullptr);

  const std::vector<Component>& components() const noexcept { return components_; }
  std::size_t size() const noexcept { return components_.size(); }
  bool isRoot() const noexcept { return components_.empty(); }
  bool hasIndex() const noexcept;

  KeyPath appendingKey(std::string key) const;
  KeyPath appendingIndex(std::int64_t index) const;
  // Without the last step; the root's parent is the root.
  KeyPath parent() const;

  // The text form: "a[0].b", `["x.y"].z`, `[""]` for one empty key, "" for the root.
  std::string description() const;

  // Whether a key may stand bare in the text form: not empty, and no character (grapheme cluster)
  // that is a full stop, a bracket, a double quote or a backslash, or holds a control (a scalar
  // below 32 or 127).
  static bool isBare(std::string_view key);

  bool operator==(const KeyPath& other) const { return components_ == other.components_; }
  std::size_t hash() const noexcept;

 private:
  friend class ConfigNode;  // its walk grows and shrinks one path in place
  std::vector<Component> components_;
};

}  // namespace nimbar::config

template <>
struct std::hash<nimbar::config::KeyPath> {
  std::size_t operator()(const nimbar::config::KeyPath& p) const noexcept { return p.hash(); }
};
template <>
struct std::hash<nimbar::config::KeyPath::Component> {
  std::size_t operator()(const nimbar::config::KeyPath::Component& c) const noexcept { return c.hash(); }
};

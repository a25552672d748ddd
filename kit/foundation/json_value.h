// The system's open JSON value: a tree that can hold any JSON document, with every number a
// double. Configuration defaults, image definitions and manifests and the bodies of guest
// messages are built as these trees; CanonicalJSON writes them in one byte form. Its JSON form
// through the record codec is in `json_value_json.h`.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/codec/integer.h"

namespace nimbar {

class JSONValue {
 public:
  // Orders object keys by their UTF-16 code units, the order canonical JSON writes them in, so
  // the writer never sorts. For UTF-8 this is byte order except that the lead bytes of characters
  // above U+FFFF (F0-F4, surrogate pairs in UTF-16) come before those of U+E000-U+FFFF (EE, EF).
  struct KeyOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
  };

  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue, KeyOrder>;

  // The six cases, in the order that hashing uses.
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  JSONValue() noexcept {}
  JSONValue(std::nullptr_t) noexcept {}
  template <class B>
    requires std::same_as<B, bool>
  JSONValue(B b) noexcept : kind_(Kind::boolean) {
    payload_.boolean = b;
  }
  // Any integer gives the nearest double; `exactly` refuses integers a double cannot hold.
  template <codec::Integer I>
  JSONValue(I i) noexcept : JSONValue(static_cast<double>(i)) {}
  JSONValue(double d) noexcept : kind_(Kind::number) { payload_.number = d; }
  JSONValue(std::string s);
  JSONValue(std::string_view s) : JSONValue(std::string(s)) {}
  JSONValue(const char* s) : JSONValue(std::string(s)) {}
  JSONValue(Array a);
  JSONValue(Object o);

  JSONValue(const JSONValue& other);
  JSONValue(JSONValue&& other) noexcept : kind_(other.kind_), payload_(other.payload_) { other.kind_ = Kind::null; }
  JSONValue& operator=(const JSONValue& other);
  JSONValue& operator=(JSONValue&& other) noexcept;
  ~JSONValue() { release(); }

  static JSONValue array(std::initializer_list<JSONValue> elements) { return JSONValue(Array(elements)); }
  // A key named twice keeps its later value.
  static JSONValue object(std::initializer_list<std::pair<std::string, JSONValue>> members);
  static JSONValue object(std::vector<std::pair<std::string, JSONValue>> members);

  // A number when a double holds `i` exactly (2^53 does, 2^53 + 1 does not), else nothing.
  template <codec::Integer I>
  static std::optional<JSONValue> exactly(I i) noexcept {
    const auto d = static_cast<double>(i);
    if constexpr (std::is_signed_v<I>) {
      if (d >= 9223372036854775808.0) return std::nullopt;  // rounded up past the largest value
      if (static_cast<std::int64_t>(d) != static_cast<std::int64_t>(i)) return std::nullopt;
    } else {
      if (d >= 18446744073709551616.0) return std::nullopt;
      if (static_cast<std::uint64_t>(d) != static_cast<std::uint64_t>(i)) return std::nullopt;
    }
    return JSONValue(d);
  }

  // How a parsed JSON tree's integers become numbers (`jsonValueFromTree`).
  enum class Integers { nearest, exact };

  Kind kind() const noexcept { return kind_; }
  bool isNull() const noexcept { return kind() == Kind::null; }
  std::optional<bool> boolValue() const noexcept {
    if (kind_ == Kind::boolean) return payload_.boolean;
    return std::nullopt;
  }
  std::optional<double> numberValue() const noexcept {
    if (kind_ == Kind::number) return payload_.number;
    return std::nullopt;
  }
  const std::string* stringValue() const noexcept { return kind_ == Kind::string ? payload_.string : nullptr; }
  const Array* arrayValue() const noexcept { return kind_ == Kind::array ? payload_.array : nullptr; }
  Array* arrayValue() noexcept { return kind_ == Kind::array ? payload_.array : nullptr; }
  const Object* objectValue() const noexcept { return kind_ == Kind::object ? payload_.object : nullptr; }
  Object* objectValue() noexcept { return kind_ == Kind::object ? payload_.object : nullptr; }

  // Structural: numbers compare as doubles (0 equals -0), objects by key whatever the order of
  // insertion.
  bool operator==(const JSONValue& other) const;

  // Agrees with equality: the case's position, then the payload.
  std::size_t hash() const noexcept;

 private:
  void release() noexcept;

  // Sixteen bytes a value: a tree of many small values (a long array of numbers) costs little
  // more than the numbers, and text, arrays and objects live out of line.
  Kind kind_ = Kind::null;
  union Payload {
    bool boolean;
    double number;
    std::string* string;
    Array* array;
    Object* object;
  };
  Payload payload_{};
};

}  // namespace nimbar

template <>
struct std::hash<nimbar::JSONValue> {
  std::size_t operator()(const nimbar::JSONValue& v) const noexcept { return v.hash(); }
};

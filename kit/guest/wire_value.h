// One JSON value of the guest protocol as the strict parser makes it. There is no fractional kind:
// the parser accepts whole numbers within 2^53 - 1 of zero only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nimbar {

class WireValue {
 public:
  enum class Kind : std::uint8_t { boolean, integer, string, array, object, null };
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Array = std::vector<WireValue>;
  // Member names are kept in canonical composition (NFC) so that canonically equivalent names are
  // one name; ASCII names, the only ones a message defines, are their own NFC form.
  using Object = std::map<std::string, WireValue, std::less<>>;

  WireValue() : v_(Null{}) {}
  explicit WireValue(bool b) : v_(b) {}
  explicit WireValue(std::int64_t i) : v_(i) {}
  explicit WireValue(std::string s) : v_(std::move(s)) {}
  explicit WireValue(const char* s) : v_(std::string(s)) {}
  explicit WireValue(Array a) : v_(std::move(a)) {}
  explicit WireValue(Object o) : v_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  // "a boolean", "a number", "a string", "a list", "an object" or "null".
  std::string_view kindWord() const noexcept;

  bool isNull() const noexcept { return kind() == Kind::null; }
  const bool* asBool() const noexcept { return std::get_if<bool>(&v_); }
  const std::int64_t* asInteger() const noexcept { return std::get_if<std::int64_t>(&v_); }
  const std::string* asString() const noexcept { return std::get_if<std::string>(&v_); }
  const Array* asArray() const noexcept { return std::get_if<Array>(&v_); }
  const Object* asObject() const noexcept { return std::get_if<Object>(&v_); }
  Object* asObject() noexcept { return std::get_if<Object>(&v_); }

  bool operator==(const WireValue&) const = default;

 private:
  std::variant<bool, std::int64_t, std::string, Array, Object, Null> v_;
};

std::string_view kindWord(WireValue::Kind kind) noexcept;

inline std::string_view WireValue::kindWord() const noexcept { return nimbar::kindWord(kind()); }

}  // namespace nimbar

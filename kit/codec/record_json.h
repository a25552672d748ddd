// RecordJSON: the open JSON value held by the free-form members of records (an event's attributes
// and blobs, an exchange's timings and TLS facts, free-form members of run, image and VM records).
// Integers stay apart from floating-point numbers: a number that reads as a signed 64-bit integer
// is an `int` and never becomes a double, and an `int` never equals a `double`.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kit/codec/record.h"

namespace nimbar {

class RecordJSON {
 public:
  using Array = std::vector<RecordJSON>;
  using Object = std::map<std::string, RecordJSON, std::less<>>;
  // The cases in their declared order; `null` last.
  using Value = std::variant<bool, std::int64_t, double, std::string, Array, Object, std::nullptr_t>;

  RecordJSON() : value_(nullptr) {}
  RecordJSON(std::nullptr_t) : value_(nullptr) {}
  template <class B>
    requires std::same_as<B, bool>
  RecordJSON(B b) : value_(b) {}
  template <class I>
    requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
  RecordJSON(I i) : value_(static_cast<std::int64_t>(i)) {
    static_assert(sizeof(I) < 8 || std::is_signed_v<I>, "an unsigned 64-bit value may not fit an int");
  }
  RecordJSON(double d) : value_(d) {}
  RecordJSON(std::string s) : value_(std::move(s)) {}
  RecordJSON(std::string_view s) : value_(std::string(s)) {}
  RecordJSON(const char* s) : value_(std::string(s)) {}
  RecordJSON(Array a) : value_(std::move(a)) {}
  RecordJSON(Object o) : value_(std::move(o)) {}

  const Value& value() const { return value_; }

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(value_); }
  // Each gives the payload when the value is that case, else nullptr; no case converts to another.
  const bool* asBool() const { return std::get_if<bool>(&value_); }
  const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&value_); }
  const double* asDouble() const { return std::get_if<double>(&value_); }
  const std::string* asString() const { return std::get_if<std::string>(&value_); }
  const Array* asArray() const { return std::get_if<Array>(&value_); }
  const Object* asObject() const { return std::get_if<Object>(&value_); }

  // The member `key` of an object, or nullptr when this is no object or has no such member.
  const RecordJSON* member(std::string_view key) const;

  // Same case and equal payloads: NaN equals nothing, 0 equals -0, objects ignore member order.
  bool operator==(const RecordJSON&) const = default;

  // Agrees with equality: the case, then the payload (0 and -0 alike). Never fails, whatever the
  // payload holds (NaN, text that is not UTF-8).
  std::size_t hash() const noexcept;

 private:
  Value value_;
};

// JSON form, through the record codec. Reading takes a flag as `bool`, a number that fits a signed
// 64-bit integer as `int`, any other number as `double`; writing refuses a non-finite double.
RecordJSON readJSON(std::type_identity<RecordJSON>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const RecordJSON& v, codec::Writer& w);

}  // namespace nimbar

template <>
struct std::hash<nimbar::RecordJSON> {
  std::size_t operator()(const nimbar::RecordJSON& v) const noexcept { return v.hash(); }
};

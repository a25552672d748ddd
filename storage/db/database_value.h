// Values as SQLite stores them: NULL, a signed 64-bit integer, a double, text or a blob. Used for
// arguments made at run time and for the columns a row writer puts.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "storage/db/database_error.h"

namespace nimbar::storage {

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

using DatabaseValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

namespace detail {
[[noreturn]] void throwOutOfRange();
}

// An integer of any width as SQLite's signed 64-bit integer; an unsigned value above its range
// is refused (SQLITE_RANGE), never wrapped.
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::int64_t checkedInt64(T value) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
    if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) detail::throwOutOfRange();
  }
  return static_cast<std::int64_t>(value);
}

// The stored form of a value: integers (booleans as 1 and 0), floating numbers, texts, blobs,
// null and optionals (absent is NULL).
inline DatabaseValue toDatabaseValue(std::nullptr_t) { return nullptr; }
inline DatabaseValue toDatabaseValue(std::nullopt_t) { return nullptr; }
inline DatabaseValue toDatabaseValue(bool value) { return std::int64_t{value ? 1 : 0}; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
DatabaseValue toDatabaseValue(T value) {
  return checkedInt64(value);
}
template <std::floating_point T>
DatabaseValue toDatabaseValue(T value) {
  return static_cast<double>(value);
}
inline DatabaseValue toDatabaseValue(std::string value) { return value; }
inline DatabaseValue toDatabaseValue(std::string_view value) { return std::string(value); }
inline DatabaseValue toDatabaseValue(const char* value) { return std::string(value); }
inline DatabaseValue toDatabaseValue(Blob value) { return value; }
inline DatabaseValue toDatabaseValue(DatabaseValue value) { return value; }
template <class T>
DatabaseValue toDatabaseValue(const std::optional<T>& value) {
  if (!value) return nullptr;
  return toDatabaseValue(*value);
}

// Positional arguments made at run time, for statements whose conditions vary. Passed to a query
// like any other argument, it fills as many positions as it holds values.
struct Arguments {
  std::vector<DatabaseValue> values;

  template <class T>
  Arguments& add(T&& value) {
    values.push_back(toDatabaseValue(std::forward<T>(value)));
    return *this;
  }
  Arguments& append(const Arguments& other) {
    values.insert(values.end(), other.values.begin(), other.values.end());
    return *this;
  }
  bool operator==(const Arguments&) const = default;
};

}  // namespace nimbar::storage

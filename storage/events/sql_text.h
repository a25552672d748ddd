// Small text pieces the event queries and their cursors share: placeholder lists, JSON strings
// for key lists and filter fingerprints, the fingerprint itself, and the strict readers of the
// parts of a cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbar::storage::sql {

// n "?" joined by "," without blanks; empty for 0.
std::string questionMarks(std::size_t n);

// A JSON string literal of any bytes: quote, backslash and control characters escaped, every other
// byte kept as it is. Never fails, and different texts give different literals.
std::string jsonString(std::string_view text);

// The first 8 bytes of the SHA-256 of `text` as 16 lowercase hex digits.
std::string fingerprint(std::string_view text);

// A compact JSON object written member by member in the caller's (sorted) order.
class JsonObject {
 public:
  JsonObject& member(std::string_view key, std::string_view json);
  std::string text() const { return text_ + "}"; }

 private:
  std::string text_ = "{";
};

// `text` split at its first count - 1 dots, empty parts kept, later dots left in the last part;
// none when it has fewer dots.
std::optional<std::vector<std::string_view>> dottedParts(std::string_view text, std::size_t count);
// Not empty, at most `maxDigits` ASCII digits (no sign, no blank), within the int64 range.
std::optional<std::int64_t> decimal(std::string_view text, std::size_t maxDigits);
// Only 0-9 and a-f (an empty text passes).
bool isLowerHex(std::string_view text);

}  // namespace nimbar::storage::sql

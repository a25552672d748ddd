// Test helpers for records: decode failures with their kind, path and description, written keys,
// round trips and request-check messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kit/codec/record.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::test {

// "<failure> | <path>: <description>", or "decoded" when the text read without error.
template <class T>
std::string decodeFault(std::string_view text) {
  try {
    (void)decodeJSON<T>(text);
  } catch (const codec::DecodeError& e) {
    return std::string(codec::decodeFailureName(e.failure())) + " | " + e.what();
  }
  return "decoded";
}

// The keys of the JSON object a value writes, sorted.
template <class T>
std::vector<std::string> writtenKeys(const T& value) {
  std::vector<std::string> keys;
  const auto json = toJSON(value);
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  return keys;
}

template <class T>
void expectRoundTrip(const T& value) {
  EXPECT_EQ(decodeJSON<T>(encodeJSON(value)), value) << encodeJSON(value);
}

// The message of a request check's error (always invalidState), or "valid" when there is none.
inline std::string violationText(const std::optional<NimbarError>& v) {
  if (!v) return "valid";
  EXPECT_EQ(v->code(), NimbarError::Code::invalidState) << v->message();
  return v->message();
}

}  // namespace nimbar::test

// Test helpers for decode failures: the kind and the coding path of the first fault.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kit/codec/record.h"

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

}  // namespace nimbar::test

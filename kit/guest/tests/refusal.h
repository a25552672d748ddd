// Test helper: the message of the NimbarError a call throws, or "" when it throws none.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kit/codec/bytes.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::testing {

template <class F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::invalidState) << e.message();
    return e.message();
  }
  return "";
}

inline std::span<const std::byte> byteSpan(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace nimbar::testing

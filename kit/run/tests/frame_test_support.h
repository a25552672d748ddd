// Small helpers shared by the frame tests of this module.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "kit/codec/bytes.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::testing_support {

inline Bytes hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::byte>(b));
  return out;
}

// The message of the invalidState error `f` throws, or "accepted".
inline std::string refusalOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::invalidState);
    return e.message();
  }
  return "accepted";
}

}  // namespace nimbar::testing_support

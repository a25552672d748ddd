#pragma once
// Test helpers for code that throws NimbarError. Included by test programs only.

#include <gtest/gtest.h>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::testing {

// The NimbarError that `f` throws; a test failure, and an empty internal error, when it throws none.
template <class F>
NimbarError errorOf(F&& f) {
  try {
    f();
  } catch (const NimbarError& e) {
    return e;
  }
  ADD_FAILURE() << "no NimbarError thrown";
  return NimbarError(NimbarError::Code::internal, "");
}

}  // namespace nimbar::testing

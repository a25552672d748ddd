// Small helpers shared by the memory record tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "kit/codec/record.h"
#include "kit/codec/testing.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::test {

inline constexpr std::string_view kULID = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
inline const std::string kLinkId = "mlink_" + std::string(kULID);
inline const std::string kProposalId = "mprop_" + std::string(kULID);

using codec::testing::decodeFailure;  // "" when the text reads

// "" when the check passes, else "<code>: <message>".
inline std::string refusal(const std::function<void()>& check) {
  try {
    check();
    return "";
  } catch (const NimbarError& e) {
    return std::string(enumText(e.code())) + ": " + e.message();
  }
}

inline const std::string kNotValid = "invalidState: The memory request is not valid.";

inline std::string repeated(const std::string& element, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + element;
  return out + "]";
}

// Expects `failure` to be "" when `want` is, else to contain `want`.
inline void expectFailure(const std::string& failure, const std::string& want, const std::string& name) {
  if (want.empty()) EXPECT_EQ(failure, "") << name;
  else EXPECT_NE(failure.find(want), std::string::npos) << name << ": " << failure;
}

}  // namespace nimbar::test

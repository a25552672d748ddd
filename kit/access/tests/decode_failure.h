// The failure text of reading a record, for tables of decoding cases.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kit/codec/record.h"
#include "kit/codec/testing.h"

namespace nimbar::test {

using codec::testing::decodeFailure;  // "" when the text reads

// Expects `failure` to be "" when `want` is, else to contain `want`.
inline void expectFailure(const std::string& failure, const std::string& want, const std::string& name) {
  if (want.empty()) EXPECT_EQ(failure, "") << name;
  else EXPECT_NE(failure.find(want), std::string::npos) << name << ": " << failure;
}

}  // namespace nimbar::test

// The failure text of reading a record, for tables of decoding cases.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kit/codec/record.h"

namespace nimbar::test {

// The decoding failure's text, or "" when the text reads.
template <class T>
std::string decodeFailure(std::string_view text) {
  try {
    decodeJSON<T>(text);
    return "";
  } catch (const codec::DecodeError& e) {
    return e.what();
  }
}

// Expects `failure` to be "" when `want` is, else to contain `want`.
inline void expectFailure(const std::string& failure, const std::string& want, const std::string& name) {
  if (want.empty()) EXPECT_EQ(failure, "") << name;
  else EXPECT_NE(failure.find(want), std::string::npos) << name << ": " << failure;
}

}  // namespace nimbar::test

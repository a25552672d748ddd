// Small helpers for tables of decoding cases in tests.
#pragma once

#include <string>
#include <string_view>

#include "kit/codec/record.h"

namespace nimbar::codec::testing {

// Whether the text reads as a T.
template <class T>
bool decodes(std::string_view text) {
  try {
    (void)decodeJSON<T>(text);
    return true;
  } catch (const DecodeError&) {
    return false;
  }
}

// The decoding failure's text ("<path>: <description>"), or "" when the text reads.
template <class T>
std::string decodeFailure(std::string_view text) {
  try {
    (void)decodeJSON<T>(text);
    return "";
  } catch (const DecodeError& e) {
    return e.what();
  }
}

}  // namespace nimbar::codec::testing

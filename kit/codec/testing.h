// Small helpers for tables of cases in tests: decoding cases, and pairs of values whose equality
// and hash must agree.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Two values and what equality must say of them. Pairs that must be equal show that the hash
// agrees; pairs kept apart show that the table means what it says (and that hashing them works).
template <class T>
struct EqualityCase {
  std::string_view name;
  T a;
  T b;
  bool equal;
};

// The names of the cases where equality says otherwise than the case, or where equal values hash
// apart, each with what went wrong; empty when every case holds.
template <class T>
std::vector<std::string> equalityFaults(std::span<const EqualityCase<T>> cases) {
  std::vector<std::string> faults;
  for (const auto& c : cases) {
    const bool equal = c.a == c.b;
    const bool hashesAlike = RecordHash{}(c.a) == RecordHash{}(c.b);
    if (equal != c.equal) faults.push_back(std::string(c.name) + (equal ? ": equal" : ": not equal"));
    else if (equal && !hashesAlike) faults.push_back(std::string(c.name) + ": equal but hashed apart");
  }
  return faults;
}

}  // namespace nimbar::codec::testing

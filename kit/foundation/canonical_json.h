// Canonical JSON (RFC 8785, the JSON Canonicalization Scheme): one byte form per value, so equal
// values give equal bytes and equal hashes. No whitespace, object members by the UTF-16 code
// units of their keys, numbers in the ECMAScript shortest form, a fixed escape table, UTF-8.
// Used for hashing the effective configuration, image keys and manifests and for the bodies of
// guest messages.
//
// Every failure is a NimbarError of code internal; nothing partial is handed back.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "kit/codec/record.h"
#include "kit/foundation/content_hash.h"
#include "kit/foundation/json_value_json.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::CanonicalJSON {

// The canonical text of `value` (its UTF-8 bytes): no byte-order mark, no trailing newline.
// Fails on a non-finite number ("JSON cannot hold nan.") and on text that is not UTF-8.
std::string encode(const JSONValue& value);
// The same text; both names are kept because callers read them differently (bytes to hash or
// store, text to show).
std::string string(const JSONValue& value);

// sha256Hex of `encode(value)`.
std::string hash(const JSONValue& value);

// The ECMAScript text of a finite double: "0" for both zeros, 1e21 as "1e+21", 1e-7 as "1e-7".
std::string formatNumber(double value);

// Appends `text` quoted and escaped. Only the quotation mark, the backslash and U+0000-U+001F
// are escaped; "/", U+007F and everything above are copied as they stand. Expects UTF-8.
void writeString(std::string_view text, std::string& out);

namespace detail {
[[noreturn]] void writeFailed(const std::exception& cause);
[[noreturn]] void convertFailed(const codec::DecodeError& cause);
}  // namespace detail

// Records (anything with a JSON form), through their ordinary JSON form. Booleans stay Booleans;
// an integer member that no double holds exactly fails ("The integer ... has no exact JSON
// number (RFC 8785 uses doubles).").
template <class T>
  requires(!std::convertible_to<const T&, JSONValue>)
JSONValue jsonValue(const T& record) {
  codec::Json tree;
  try {
    tree = toJSON(record);
  } catch (const codec::EncodeError& e) {
    detail::writeFailed(e);
  }
  try {
    codec::Reader reader;
    return jsonValueFromTree(tree, reader, JSONValue::Integers::exact);
  } catch (const codec::DecodeError& e) {
    detail::convertFailed(e);
  }
}

template <class T>
  requires(!std::convertible_to<const T&, JSONValue>)
std::string encode(const T& record) {
  return encode(jsonValue(record));
}

template <class T>
  requires(!std::convertible_to<const T&, JSONValue>)
std::string hash(const T& record) {
  return hash(jsonValue(record));
}

}  // namespace nimbar::CanonicalJSON

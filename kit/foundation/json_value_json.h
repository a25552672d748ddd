// The JSON form of JSONValue through the record codec, apart from the value type so that code
// which only builds or reads values does not compile the JSON library.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

#include "kit/codec/record.h"
#include "kit/foundation/json_value.h"

namespace nimbar {

// A parsed JSON tree as a value. `nearest` reads an integer as the nearest double, as any JSON
// text is read; `exact` refuses an integer that no double holds (a record's 64-bit member must
// not change its value on the way to canonical JSON).
JSONValue jsonValueFromTree(const codec::Json& json, codec::Reader& reader, JSONValue::Integers integers);

// A JSONValue as a record field. Reading takes any JSON; every number becomes the nearest
// double, as any JSON text is read (so canonical output of a large double reads back). Writing refuses non-finite numbers and text that is not
// UTF-8; whole numbers within 2^53 are written as integers.
JSONValue readJSON(std::type_identity<JSONValue>, const codec::Json& json, codec::Reader& reader);

// JSON text straight to a value, with no parsed tree in between (`decodeJSON<JSONValue>` comes
// here): integers read as the nearest double, a repeated key keeps its later value, and the
// failures are parseJSON's. Each array is sized once, from a count taken before parsing, so a
// long array holds no spare room.
JSONValue readJSONText(std::type_identity<JSONValue>, std::string_view text, std::size_t maxDepth);
codec::Json writeJSON(const JSONValue& value, codec::Writer& writer);

}  // namespace nimbar

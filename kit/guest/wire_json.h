// The document level of guest messages: a payload becomes a type name and its other members, and
// a finished message becomes canonical JSON bytes.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kit/foundation/json_value.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/guest/guest_wire_error.h"
#include "kit/guest/wire_value.h"

namespace nimbar::WireJSON {

struct Message {
  std::string type;
  WireValue::Object members;  // every member but "type"
};

// Parses `payload` strictly under `context`; the document must be an object whose "type" is a
// string.
Message message(std::string_view payload, std::string_view context);

// "unknown message type <quoted type>" under `context`; returned for the caller to throw.
GuestWireRefusal unknownType(std::string_view type, std::string_view context);

// The short quoted form of outside text in refusals: its first 64 scalars in double quotes, then
// "..." when it is longer.
std::string quoted(std::string_view text);

// The JSON number of an integer; exact, since every integer of the protocol lies within 2^53 - 1.
JSONValue integer(std::int64_t value);

// The canonical JSON bytes of a finished document.
std::string encode(const JSONValue& document);

}  // namespace nimbar::WireJSON

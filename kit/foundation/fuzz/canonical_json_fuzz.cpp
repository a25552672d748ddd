// Any JSON text that reads as a JSONValue must encode canonically, read back to an equal value
// and encode to the same bytes again. The one allowed exception: a double above 2^53 whose
// shortest text is an integer that no double holds exactly, which the reader refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/codec/record.h"
#include "kit/foundation/canonical_json.h"
#include "kit/foundation/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nimbar::JSONValue value;
  try {
    value = nimbar::decodeJSON<nimbar::JSONValue>(text, 64);
  } catch (const nimbar::codec::DecodeError&) {
    return 0;  // not JSON, too deep, or an integer no double holds
  }
  const std::string first = nimbar::CanonicalJSON::encode(value);
  nimbar::JSONValue again;
  try {
    again = nimbar::decodeJSON<nimbar::JSONValue>(first, 64);
  } catch (const nimbar::codec::DecodeError& e) {
    if (e.description().starts_with("The integer ")) return 0;
    std::abort();
  }
  if (!(again == value)) std::abort();
  if (nimbar::CanonicalJSON::encode(again) != first) std::abort();
  return 0;
}

// Any JSON text that reads as a JSONValue must encode canonically, read back to an equal value
// and encode to the same bytes again.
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
    return 0;  // not JSON, or too deep
  }
  const std::string first = nimbar::CanonicalJSON::encode(value);
  nimbar::JSONValue again;
  try {
    again = nimbar::decodeJSON<nimbar::JSONValue>(first, 64);
  } catch (const nimbar::codec::DecodeError&) {
    std::abort();
  }
  if (!(again == value)) std::abort();
  if (nimbar::CanonicalJSON::encode(again) != first) std::abort();
  return 0;
}

// The strict parser on arbitrary bytes: it either returns a value or refuses with NimbarError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/foundation/nimbar_error.h"
#include "kit/guest/wire_json_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    nimbar::WireJSONParser parser(bytes, "fuzz");
    (void)parser.parseDocument();
  } catch (const nimbar::NimbarError&) {
  }
  return 0;
}

// The build CA check on arbitrary bytes: PEM framing, base64 and the X.509 parse.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guest/linux/internal/provision/ca.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)nimbar::guest::provision::checkPEM(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

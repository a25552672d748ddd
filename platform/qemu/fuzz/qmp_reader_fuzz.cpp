// Arbitrary bytes from QEMU give messages or a clean QmpProtocolError, never a crash, and the
// reader never holds more than one line's limit of them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/qemu/qmp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbar::platform::QmpLineReader reader(4096);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    // In two pieces, so lines cut across reads are exercised too.
    reader.feed(bytes.substr(0, size / 2));
    while (reader.next()) {
    }
    reader.feed(bytes.substr(size / 2));
    while (reader.next()) {
    }
  } catch (const nimbar::platform::QmpProtocolError&) {
  }
  return 0;
}

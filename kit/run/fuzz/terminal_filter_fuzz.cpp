// Feeds arbitrary bytes through the terminal filter whole and in chunks cut where the first
// input bytes say; the outputs must match, and no output may carry malformed UTF-8 or a C1
// control in any form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kit/run/terminal_filter.h"
#include "kit/unicode/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t seedLen = 2;
  const std::uint16_t seed = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view input(reinterpret_cast<const char*>(data + seedLen), size - seedLen);

  nimbar::TerminalFilter whole;
  const std::string expected = whole.filter(input);

  nimbar::TerminalFilter chunked;
  std::string got;
  std::size_t pos = 0;
  std::uint32_t state = seed | 1u;
  while (pos < input.size()) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = (state >> 16) % 17;  // empty chunks included
    got += chunked.filter(input.substr(pos, n));
    pos += n;
  }
  if (got != expected) std::abort();
  if (!nimbar::unicode::isValidUTF8(expected)) std::abort();
  std::size_t i = 0;
  while (i < expected.size()) {
    const char32_t c = nimbar::unicode::nextScalar(expected, i);
    if (c >= 0x80 && c <= 0x9F) std::abort();
  }
  if (!chunked.finish().empty() || chunked.heldByteCount() != 0) std::abort();
  return 0;
}

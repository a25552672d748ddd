// The mode socket's datagram judge on arbitrary sequences: each datagram is a step of the clock
// in milliseconds (one byte), a length (one byte) and that many bytes. Whatever it delivers is a
// known mode of at most 64 bytes, and a repeat only once the gap has passed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "guest/linux/internal/run/modereport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  const milliseconds gap(100);
  nimbar::guest::run::modeFilter filter(gap);
  steady_clock::time_point now{};
  std::optional<std::string> last;
  steady_clock::time_point lastAt{};
  std::size_t i = 0;
  while (i + 2 <= size) {
    now += milliseconds(data[i]);
    std::size_t n = data[i + 1];
    i += 2;
    if (n > size - i) n = size - i;
    std::string_view text(reinterpret_cast<const char*>(data + i), n);
    i += n;
    if (!filter.accept(text, now)) continue;
    if (text.size() > nimbar::guest::run::kModeBytes || !nimbar::guest::run::knownMode(text)) std::abort();
    if (last && *last == text && now - lastAt < gap) std::abort();
    last = std::string(text);
    lastAt = now;
  }
  return 0;
}

#include "kit/activity/event.h"

#include <cstdint>

namespace nimbar {

std::string Event::truncatedSummary(std::string_view text) {
  // Every byte but a UTF-8 continuation byte starts a scalar.
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) continue;
    if (scalars == maxSummaryScalars) return std::string(text.substr(0, i));
    ++scalars;
  }
  return std::string(text);
}

}  // namespace nimbar

#include "kit/foundation/byte_count_text.h"

#include <array>
#include <string_view>

namespace nimbar {

namespace {

struct Unit {
  std::string_view name;
  int decimals;
};

constexpr std::array<Unit, 6> kUnits{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};

}  // namespace

std::string fileSizeText(std::uint64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  // Integer arithmetic throughout, so values near 2^64 round exactly. `unitBytes` is 1000^(k+1).
  std::uint64_t unitBytes = 1000;
  std::size_t k = 0;
  while (k + 1 < kUnits.size() && bytes / unitBytes >= 1000) {
    unitBytes *= 1000;
    ++k;
  }
  for (;;) {
    std::uint64_t scale = 1;
    for (int i = 0; i < kUnits[k].decimals; ++i) scale *= 10;
    const std::uint64_t step = unitBytes / scale;  // bytes per last shown digit
    const std::uint64_t whole = bytes / step;
    const std::uint64_t rest = bytes % step;
    const std::uint64_t rounded = whole + (rest >= step - step / 2 ? 1 : 0);
    // Rounding up to 1000 of a unit shows as 1 of the next one ("1 MB", not "1000 KB").
    if (rounded >= 1000 * scale && k + 1 < kUnits.size()) {
      unitBytes *= 1000;
      ++k;
      continue;
    }
    std::string text = std::to_string(rounded / scale);
    std::uint64_t fraction = rounded % scale;
    int digits = kUnits[k].decimals;
    while (digits > 0 && fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    if (digits > 0) {
      std::string frac = std::to_string(fraction);
      text += '.' + std::string(static_cast<std::size_t>(digits) - frac.size(), '0') + frac;
    }
    return text + ' ' + std::string(kUnits[k].name);
  }
}

}  // namespace nimbar

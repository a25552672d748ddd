#include "kit/run/epoch_time.h"

#include <chrono>
#include <cmath>

namespace nimbar {

std::optional<EpochMicroseconds> epochMicroseconds(double secondsSince1970) noexcept {
  const double micros = std::round(secondsSince1970 * 1'000'000.0);  // halves away from zero
  // 2^63 is exact in a double; the range is [-2^63, 2^63).
  if (!std::isfinite(micros) || micros < -9223372036854775808.0 || micros >= 9223372036854775808.0) return std::nullopt;
  return static_cast<EpochMicroseconds>(micros);
}

double secondsSince1970(EpochMicroseconds stamp) noexcept { return static_cast<double>(stamp) / 1'000'000.0; }

EpochMicroseconds nowEpochMicroseconds() noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Halves away from zero, like a converted date; std::chrono::round would round them to even.
  return ns >= 0 ? (ns + 500) / 1000 : (ns - 500) / 1000;
}

}  // namespace nimbar

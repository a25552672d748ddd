#include "kit/run/epoch_time.h"

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>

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

std::string ConsoleLine::timestamp(EpochMicroseconds stamp) {
  std::int64_t seconds = stamp / 1'000'000;
  std::int64_t micros = stamp % 1'000'000;
  if (micros < 0) {
    seconds -= 1;
    micros += 1'000'000;
  }
  std::int64_t days = seconds / 86'400;
  std::int64_t rest = seconds % 86'400;
  if (rest < 0) {
    days -= 1;
    rest += 86'400;
  }
  // Civil date of a day count (proleptic Gregorian, H. Hinnant's days_from_civil inverse). The
  // day count of any 64-bit stamp is below 2^27, so nothing here overflows.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t dayOfEra = z - era * 146'097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1'460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%06" PRId64 "Z",
                year, month, day, rest / 3'600, rest / 60 % 60, rest % 60, micros);
  return text;
}

}  // namespace nimbar

#include "kit/gatewaywire/record_pacer.h"

#include <time.h>

#include <algorithm>
#include <cmath>

namespace nimbar {

namespace {

RecordPacer::Rates sane(RecordPacer::Rates r) {
  const RecordPacer::Rates defaults;
  auto pick = [](double value, double fallback) { return std::isfinite(value) && value > 0 ? value : fallback; };
  return {pick(r.framesPerSecond, defaults.framesPerSecond), pick(r.frameBurst, defaults.frameBurst),
          pick(r.bytesPerSecond, defaults.bytesPerSecond), pick(r.byteBurst, defaults.byteBurst)};
}

}  // namespace

RecordPacer::Clock RecordPacer::bootTime() {
  return [] {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
}

RecordPacer::RecordPacer(Rates rates, Clock clock)
    : rates_(sane(rates)), clock_(std::move(clock)), frames_(rates_.frameBurst), bytes_(rates_.byteBurst), last_(clock_()) {}

std::chrono::nanoseconds RecordPacer::reserve(std::int64_t bytes) {
  // Read outside the lock: the clock is the caller's and may be slow; a reading taken a moment
  // early only refills a little less.
  const auto now = clock_();
  double wait = 0;
  {
    std::lock_guard lock(mutex_);
    const double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
    last_ = std::max(last_, now);
    frames_ = std::min(rates_.frameBurst, frames_ + elapsed * rates_.framesPerSecond) - 1;
    bytes_ = std::min(rates_.byteBurst, bytes_ + elapsed * rates_.bytesPerSecond) - static_cast<double>(std::max<std::int64_t>(bytes, 0));
    wait = std::max({0.0, -frames_ / rates_.framesPerSecond, -bytes_ / rates_.bytesPerSecond});
  }
  // Cut toward zero; a wait past the range of the count is held at its largest value.
  const double nanoseconds = std::min(wait * 1e9, 9.2e18);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

}  // namespace nimbar

// The daemon's record pacer: two token buckets (frames and bytes) shared by the record readers of
// one run gateway. It drops nothing; it tells a reader how long to wait before reading on, and the
// reader waits outside the pacer's lock (on a poll that its stop can wake). The clock counts on
// while the machine sleeps (CLOCK_BOOTTIME) and can be replaced for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace nimbar {

struct RecordPacerRates {
  double framesPerSecond = 2000;
  double frameBurst = 4000;
  double bytesPerSecond = 16'777'216;
  double byteBurst = 4'194'304;
};

class RecordPacer {
 public:
  using Clock = std::function<std::chrono::nanoseconds()>;
  using Rates = RecordPacerRates;

  RecordPacer() : RecordPacer(Rates{}, bootTime()) {}
  // Every rate must be above zero; a rate that is not is replaced by its default.
  RecordPacer(Rates rates, Clock clock);

  // Takes one frame of `bytes` (header included) from the buckets at once, even into debt, and
  // returns how long the caller waits before it reads on; zero means at once.
  std::chrono::nanoseconds reserve(std::int64_t bytes);

  // CLOCK_BOOTTIME.
  static Clock bootTime();

 private:
  const Rates rates_;
  const Clock clock_;
  std::mutex mutex_;
  double frames_;
  double bytes_;
  std::chrono::nanoseconds last_;
};

}  // namespace nimbar

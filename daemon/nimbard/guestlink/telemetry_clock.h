// The link's time base: a monotonic clock with an origin of its own and a cancellable sleep. The
// live clock reads CLOCK_MONOTONIC, which stops while the machine is suspended, so every limit
// counts only time the machine was awake. A manual clock drives the tests.
#pragma once

#include <asio/awaitable.hpp>

#include <mutex>

#include "daemon/nimbard/guestlink/guest_channel_values.h"

namespace nimbar::guestlink {

class TelemetryClock {
 public:
  virtual ~TelemetryClock() = default;
  // Time since the clock's own origin; never goes back.
  virtual Duration now() const = 0;
  // Returns after `d` on this clock; throws (asio's operation_aborted) when the waiting coroutine
  // is cancelled, which callers take as the signal to stop waiting.
  virtual asio::awaitable<void> sleep(Duration d) = 0;
};

class SuspendingTelemetryClock final : public TelemetryClock {
 public:
  SuspendingTelemetryClock();
  Duration now() const override;
  asio::awaitable<void> sleep(Duration d) override;

 private:
  Duration origin_;
};

// A clock that moves only when told. A sleep waits until the reading reaches its deadline; it
// checks again every millisecond of real time, so tests advance the clock from any thread.
class ManualTelemetryClock final : public TelemetryClock {
 public:
  explicit ManualTelemetryClock(Duration start = Duration::zero()) : now_(start) {}
  Duration now() const override;
  asio::awaitable<void> sleep(Duration d) override;
  void set(Duration reading);
  void advance(Duration by);

 private:
  mutable std::mutex mutex_;
  Duration now_;
};

// Whole and fractional seconds of a duration.
double seconds(Duration d) noexcept;

}  // namespace nimbar::guestlink

#include "daemon/nimbard/guestlink/telemetry_clock.h"

#include <time.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace nimbar::guestlink {

namespace {

Duration monotonicNow() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

double seconds(Duration d) noexcept { return std::chrono::duration<double>(d).count(); }

SuspendingTelemetryClock::SuspendingTelemetryClock() : origin_(monotonicNow()) {}

Duration SuspendingTelemetryClock::now() const { return monotonicNow() - origin_; }

// asio's steady_timer runs on std::chrono::steady_clock, which is CLOCK_MONOTONIC on Linux.
asio::awaitable<void> SuspendingTelemetryClock::sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d < Duration::zero() ? Duration::zero() : d);
  co_await timer.async_wait(asio::use_awaitable);
}

Duration ManualTelemetryClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualTelemetryClock::set(Duration reading) {
  std::lock_guard lock(mutex_);
  if (reading > now_) now_ = reading;
}

void ManualTelemetryClock::advance(Duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
}

asio::awaitable<void> ManualTelemetryClock::sleep(Duration d) {
  const Duration deadline = now() + d;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace nimbar::guestlink

#include "daemon/nimbard/vm/stop_signal.h"

#include <system_error>

namespace nimbar::daemon {

asio::awaitable<std::optional<VMDriverStop>> StopSignal::wait() const {
  const auto latch = latch_;
  try {
    co_return co_await latch->wait();
  } catch (const std::system_error&) {
    // Cancelled before a stop came; a set signal still answers a cancelled task.
    co_return latch->value();
  }
}

}  // namespace nimbar::daemon

// A one-shot signal carrying the first stop reported for a VM: set from the driver's stop
// callback on any thread, awaited by the VM manager's tasks.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "daemon/nimbard/vm/vm_driver.h"
#include "kit/async/latch.h"

namespace nimbar::daemon {

class StopSignal {
 public:
  StopSignal() : latch_(async::Latch<VMDriverStop>::make()) {}

  // The first stop wins and wakes every waiter; later ones are dropped.
  void set(const VMDriverStop& stop) { latch_->set(stop); }
  std::optional<VMDriverStop> value() const { return latch_->value(); }
  // The stop once set (at once when it is); absent when the waiting task is cancelled first.
  asio::awaitable<std::optional<VMDriverStop>> wait() const;

 private:
  std::shared_ptr<async::Latch<VMDriverStop>> latch_;
};

}  // namespace nimbar::daemon

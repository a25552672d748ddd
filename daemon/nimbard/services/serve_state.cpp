#include "daemon/nimbard/services/serve_state.h"

#include <algorithm>

namespace nimbar::daemon {

bool ServeState::isStopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::int64_t ServeState::startsInFlight() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

void ServeState::beginStop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
}

bool ServeState::beginStart() {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  ++starts_;
  return true;
}

void ServeState::endStart() {
  std::lock_guard lock(mutex_);
  starts_ = std::max<std::int64_t>(0, starts_ - 1);
}

}  // namespace nimbar::daemon

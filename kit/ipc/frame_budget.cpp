#include "kit/ipc/frame_budget.h"

namespace nimbar::ipc {

bool FrameBudget::tryReserve(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > limit_ || used_ > limit_ - bytes) return false;
  used_ += bytes;
  return true;
}

void FrameBudget::release(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  used_ = bytes > used_ ? 0 : used_ - bytes;
}

std::size_t FrameBudget::inUse() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace nimbar::ipc

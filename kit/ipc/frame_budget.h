// Bytes of large frames being received at once, across every channel that shares the budget.
//
// A frame larger than kLargeFrameBytes reserves its declared size before its bytes are buffered
// and gives it back once the frame has been handed on. A channel whose frame does not fit waits
// (it stops reading) until others finish, so many peers sending large frames at once cost the
// budget, not their sum. Reservations are all or nothing, so waiting channels never hold part of
// the budget and cannot starve each other.
#pragma once

#include <cstddef>
#include <mutex>

namespace nimbar::ipc {

class FrameBudget {
 public:
  // Frames above this size reserve from a budget; smaller ones are not counted.
  static constexpr std::size_t kLargeFrameBytes = 1024 * 1024;
  static constexpr std::size_t kDefaultLimit = 256u * 1024u * 1024u;

  explicit FrameBudget(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // Reserves `bytes` whole, or nothing when they do not fit now.
  bool tryReserve(std::size_t bytes);
  void release(std::size_t bytes);
  std::size_t limit() const noexcept { return limit_; }
  std::size_t inUse() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
};

}  // namespace nimbar::ipc

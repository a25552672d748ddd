// The daemon's one account of how much memory its VMs may hold at once.
//
// An actor: its state is touched only on its own strand. A request that fits is granted at once;
// one that does not waits in a strictly first-come, first-served queue until enough is released;
// one larger than the whole budget is refused. A waiting request whose task is cancelled leaves
// the queue with "The wait for VM memory was cancelled.", and the requests behind it are looked at
// again at once.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace nimbar::platform {
class HostMemory;
}

namespace nimbar::daemon {

struct MemoryReservation {
  std::int64_t id = 0;
  std::uint64_t bytes = 0;
  bool operator==(const MemoryReservation&) const = default;
};

struct MemoryCheck {
  std::uint64_t bytes = 0;
  std::uint64_t freeBytes = 0;
  bool fits = false;
  bool operator==(const MemoryCheck&) const = default;
  static std::string describe(std::uint64_t bytes);
};

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  static constexpr double defaultFraction = 0.75;

  static std::shared_ptr<MemoryBudget> make(asio::any_io_executor executor, std::uint64_t totalBytes);
  // `fraction` in (0, 1]: the share of this computer's memory VMs may reserve, named in the refusal.
  static std::shared_ptr<MemoryBudget> make(asio::any_io_executor executor, std::uint64_t physicalMemory,
                                            double fraction);
  static std::shared_ptr<MemoryBudget> make(asio::any_io_executor executor, const platform::HostMemory& host,
                                            double fraction = defaultFraction);

  std::uint64_t totalBytes() const { return totalBytes_; }

  // Suspends until granted. `onWait` is called once, on the budget's strand, when the request
  // has to queue. Fails with NimbarError only.
  asio::awaitable<MemoryReservation> reserve(std::uint64_t bytes, std::function<void()> onWait = {});
  asio::awaitable<void> release(MemoryReservation reservation);
  asio::awaitable<MemoryCheck> check(std::uint64_t bytes);
  asio::awaitable<std::uint64_t> reservedBytes();
  asio::awaitable<std::uint64_t> availableBytes();
  asio::awaitable<std::size_t> waitingCount();

  // "%.1f GB" of bytes / 2^30.
  static std::string describe(std::uint64_t bytes);

 private:
  struct Waiter {
    std::int64_t id;
    std::uint64_t bytes;
    std::function<void(std::exception_ptr, MemoryReservation)> resume;
  };

  MemoryBudget(asio::any_io_executor executor, std::uint64_t totalBytes, double fraction);

  // On the strand.
  std::uint64_t reservedNow() const;
  std::uint64_t availableNow() const;
  bool fits(std::uint64_t bytes) const { return availableNow() >= bytes; }
  void grantWaiters();
  void cancelWaiter(std::int64_t id);
  asio::awaitable<MemoryReservation> reserveOnStrand(std::uint64_t bytes, std::function<void()> onWait);
  template <class F>
  auto onStrand(F body) -> decltype(body());

  asio::strand<asio::any_io_executor> strand_;
  const std::uint64_t totalBytes_;
  const double fraction_;
  std::map<std::int64_t, std::uint64_t> reserved_;
  std::deque<Waiter> waiters_;
  std::set<std::int64_t> cancelled_;
  std::int64_t nextID_ = 0;
};

}  // namespace nimbar::daemon

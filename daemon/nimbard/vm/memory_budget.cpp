#include "daemon/nimbard/vm/memory_budget.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "daemon/nimbard/vm/free_space.h"
#include "kit/foundation/nimbar_error.h"
#include "platform/host/host_memory.h"

namespace nimbar::daemon {

namespace {

NimbarError cancelledError() {
  return NimbarError(NimbarError::Code::invalidState, "The wait for VM memory was cancelled.");
}

// 75, or 62.5 for a fraction that is not a whole percentage.
std::string percent(double fraction) {
  const double p = fraction * 100.0;
  char out[32];
  const bool whole = std::fabs(p - std::round(p)) < 1e-9;
  const auto r = whole ? std::to_chars(out, out + sizeof out, static_cast<long long>(std::llround(p)))
                       : std::to_chars(out, out + sizeof out, p, std::chars_format::fixed, 1);
  return std::string(out, r.ptr);
}

}  // namespace

std::string MemoryCheck::describe(std::uint64_t bytes) { return MemoryBudget::describe(bytes); }

std::string MemoryBudget::describe(std::uint64_t bytes) { return FreeSpace::describe(bytes); }

std::shared_ptr<MemoryBudget> MemoryBudget::make(asio::any_io_executor executor, std::uint64_t totalBytes) {
  return std::shared_ptr<MemoryBudget>(new MemoryBudget(std::move(executor), totalBytes, defaultFraction));
}

std::shared_ptr<MemoryBudget> MemoryBudget::make(asio::any_io_executor executor, std::uint64_t physicalMemory,
                                                 double fraction) {
  // The product as a double, truncated toward zero to whole bytes.
  const double total = static_cast<double>(physicalMemory) * fraction;
  const auto bytes = total <= 0 ? std::uint64_t{0}
                     : total >= 18446744073709551615.0 ? UINT64_MAX
                                                        : static_cast<std::uint64_t>(total);
  return std::shared_ptr<MemoryBudget>(new MemoryBudget(std::move(executor), bytes, fraction));
}

std::shared_ptr<MemoryBudget> MemoryBudget::make(asio::any_io_executor executor, const platform::HostMemory& host,
                                                 double fraction) {
  return make(std::move(executor), host.physicalMemory(), fraction);
}

MemoryBudget::MemoryBudget(asio::any_io_executor executor, std::uint64_t totalBytes, double fraction)
    : strand_(asio::make_strand(std::move(executor))), totalBytes_(totalBytes), fraction_(fraction) {}

template <class F>
auto MemoryBudget::onStrand(F body) -> decltype(body()) {
  // Kept in a named variable: g++ 12 destroys some temporaries of a co_await expression twice.
  auto task = body();
  co_return co_await asio::co_spawn(strand_, std::move(task), asio::use_awaitable);
}

std::uint64_t MemoryBudget::reservedNow() const {
  std::uint64_t sum = 0;
  for (const auto& [id, bytes] : reserved_) sum += bytes;  // never above totalBytes_: a grant needs room
  return sum;
}

std::uint64_t MemoryBudget::availableNow() const { return totalBytes_ - std::min(reservedNow(), totalBytes_); }

asio::awaitable<MemoryReservation> MemoryBudget::reserve(std::uint64_t bytes, std::function<void()> onWait) {
  const auto self = shared_from_this();
  try {
    auto body = [&] { return self->reserveOnStrand(bytes, std::move(onWait)); };
    co_return co_await onStrand(body);
  } catch (const std::system_error& e) {
    // The task was cancelled at a point where asio, not the queue, noticed it.
    if (e.code() == asio::error::operation_aborted) throw cancelledError();
    throw;
  }
}

asio::awaitable<MemoryReservation> MemoryBudget::reserveOnStrand(std::uint64_t bytes, std::function<void()> onWait) {
  if (bytes > totalBytes_)
    throw NimbarError(NimbarError::Code::capacity,
                      "The VM needs " + describe(bytes) + " of memory, more than the whole budget of " +
                          describe(totalBytes_) + " (" + percent(fraction_) +
                          "% of this computer's memory). Choose a smaller profile or fewer GB in run.vm.memory.");
  const std::int64_t id = nextID_++;
  if (waiters_.empty() && fits(bytes)) {
    reserved_.emplace(id, bytes);
    co_return MemoryReservation{id, bytes};
  }
  if (onWait) onWait();
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw cancelledError();
  std::weak_ptr<MemoryBudget> weak = shared_from_this();
  auto initiation = [this, weak, id, bytes](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto resume = [this, shared](std::exception_ptr e, MemoryReservation r) {
      asio::post(strand_, [shared, e, r]() { (*shared)(e, r); });
    };
    if (cancelled_.erase(id) > 0) {
      resume(std::make_exception_ptr(cancelledError()), {});
      return;
    }
    waiters_.push_back(Waiter{id, bytes, std::move(resume)});
    if (slot.is_connected())
      slot.assign([weak, id](asio::cancellation_type) {
        // May run on any thread: hand the work to the budget's strand.
        if (auto budget = weak.lock()) asio::post(budget->strand_, [budget, id] { budget->cancelWaiter(id); });
      });
  };
  const MemoryReservation granted =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, MemoryReservation)>(
          initiation, asio::use_awaitable);
  co_return granted;
}

void MemoryBudget::grantWaiters() {
  while (!waiters_.empty() && fits(waiters_.front().bytes)) {
    Waiter head = std::move(waiters_.front());
    waiters_.pop_front();
    reserved_.emplace(head.id, head.bytes);
    head.resume(nullptr, MemoryReservation{head.id, head.bytes});
  }
}

void MemoryBudget::cancelWaiter(std::int64_t id) {
  const auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
  if (it != waiters_.end()) {
    Waiter waiter = std::move(*it);
    waiters_.erase(it);
    waiter.resume(std::make_exception_ptr(cancelledError()), {});
    grantWaiters();  // it may have been the head holding the others back
  } else if (reserved_.count(id) == 0) {
    cancelled_.insert(id);  // it has not queued yet and fails when it tries
  }
  // Granted already: the grant stands and its caller releases it like any other.
}

asio::awaitable<void> MemoryBudget::release(MemoryReservation reservation) {
  const auto self = shared_from_this();
  auto body = [self, reservation]() -> asio::awaitable<void> {
    if (self->reserved_.erase(reservation.id) > 0) self->grantWaiters();
    co_return;
  };
  co_await onStrand(body);
}

asio::awaitable<MemoryCheck> MemoryBudget::check(std::uint64_t bytes) {
  const auto self = shared_from_this();
  auto body = [self, bytes]() -> asio::awaitable<MemoryCheck> {
    co_return MemoryCheck{bytes, self->availableNow(), self->waiters_.empty() && self->fits(bytes)};
  };
  co_return co_await onStrand(body);
}

asio::awaitable<std::uint64_t> MemoryBudget::reservedBytes() {
  const auto self = shared_from_this();
  auto body = [self]() -> asio::awaitable<std::uint64_t> { co_return self->reservedNow(); };
  co_return co_await onStrand(body);
}

asio::awaitable<std::uint64_t> MemoryBudget::availableBytes() {
  const auto self = shared_from_this();
  auto body = [self]() -> asio::awaitable<std::uint64_t> { co_return self->availableNow(); };
  co_return co_await onStrand(body);
}

asio::awaitable<std::size_t> MemoryBudget::waitingCount() {
  const auto self = shared_from_this();
  auto body = [self]() -> asio::awaitable<std::size_t> { co_return self->waiters_.size(); };
  co_return co_await onStrand(body);
}

}  // namespace nimbar::daemon

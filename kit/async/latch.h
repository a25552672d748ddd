// A one-shot latch: set once with a value, awaited by any number of waiters, each of which may
// be cancelled on its own.
//
// Thread-safe: set, value and the waiters' cancellation may come from any thread. A waiter is
// resumed on its own executor, never inside set(), and the lock is never held while resuming.
// Hold a latch by shared_ptr (Latch<T>::make()); a waiter keeps it alive while it waits.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

namespace nimbar::async {

template <class T = std::monostate>
class Latch : public std::enable_shared_from_this<Latch<T>> {
 public:
  static std::shared_ptr<Latch> make() { return std::shared_ptr<Latch>(new Latch()); }

  // The first call wins and wakes every waiter; later calls change nothing and return false.
  bool set(T value) {
    std::map<std::uint64_t, Resume> woken;
    {
      std::lock_guard lock(mutex_);
      if (value_) return false;
      value_.emplace(std::move(value));
      woken.swap(waiters_);
    }
    for (auto& [id, resume] : woken) resume(*value_);
    return true;
  }

  bool isSet() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }
  std::optional<T> value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::size_t waiterCount() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  // Returns the value once set (at once when it already is). A cancelled wait throws
  // std::system_error with asio::error::operation_aborted; the latch is unchanged by it.
  asio::awaitable<T> wait() {
    const auto self = this->shared_from_this();  // the latch outlives this wait
    // A named initiation: g++ 12 destroys some temporaries of a co_await expression twice.
    auto initiation = [latch = self.get()](auto handler) { latch->enqueue(std::move(handler)); };
    std::optional<T> got = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                         void(std::exception_ptr, std::optional<T>)>(
        initiation, asio::use_awaitable);
    co_return std::move(*got);
  }

 private:
  // Resumes the waiter with the value, or with a cancellation when given none.
  using Resume = std::function<void(const std::optional<T>&)>;

  Latch() = default;

  template <class Handler>
  void enqueue(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    auto work = asio::make_work_guard(ex);
    auto shared = std::make_shared<Handler>(std::move(handler));
    Resume resume = [shared, ex, work = std::make_shared<decltype(work)>(std::move(work))](const std::optional<T>& v) {
      asio::post(ex, [shared, work, v]() mutable {
        if (v)
          (*shared)(nullptr, v);
        else
          (*shared)(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), std::nullopt);
        work->reset();
      });
    };
    std::uint64_t id = 0;
    {
      std::unique_lock lock(mutex_);
      if (!value_) {
        id = nextID_++;
        waiters_.emplace(id, resume);
      }
    }
    if (id == 0) {
      resume(value());
      return;
    }
    if (slot.is_connected()) {
      std::weak_ptr<Latch> weak = this->shared_from_this();
      slot.assign([weak, id](asio::cancellation_type) {
        auto latch = weak.lock();
        if (!latch) return;
        Resume cancelled;
        {
          std::lock_guard lock(latch->mutex_);
          auto it = latch->waiters_.find(id);
          if (it == latch->waiters_.end()) return;  // already woken by set()
          cancelled = std::move(it->second);
          latch->waiters_.erase(it);
        }
        cancelled(std::nullopt);
      });
    }
  }

  mutable std::mutex mutex_;
  std::optional<T> value_;
  std::map<std::uint64_t, Resume> waiters_;
  std::uint64_t nextID_ = 1;
};

}  // namespace nimbar::async

// The outcome of one task, awaited by many: every awaiter gets the same value or the same
// exception, also one that comes after the task finished. Cancelling an awaiter does not cancel
// the task.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/async/latch.h"

namespace nimbar::async {

template <class T>
class SharedResult {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct Outcome {
    std::optional<Value> value;
    std::exception_ptr error;
  };

 public:
  // Starts `task` on `executor` at once.
  template <class Executor>
  static std::shared_ptr<SharedResult> start(Executor executor, asio::awaitable<T> task) {
    auto result = std::shared_ptr<SharedResult>(new SharedResult());
    asio::co_spawn(executor, run(std::move(task)), [latch = result->latch_](std::exception_ptr e, Outcome outcome) {
      if (e) outcome.error = e;
      latch->set(std::move(outcome));
    });
    return result;
  }

  bool finished() const { return latch_->isSet(); }

  // The task's value, or its exception rethrown.
  asio::awaitable<T> get() {
    Outcome outcome = co_await latch_->wait();
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
  }

 private:
  SharedResult() = default;

  static asio::awaitable<Outcome> run(asio::awaitable<T> task) {
    Outcome outcome;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        outcome.value.emplace();
      } else {
        outcome.value.emplace(co_await std::move(task));
      }
    } catch (...) {
      outcome.error = std::current_exception();
    }
    co_return outcome;
  }

  std::shared_ptr<Latch<Outcome>> latch_ = Latch<Outcome>::make();
};

}  // namespace nimbar::async

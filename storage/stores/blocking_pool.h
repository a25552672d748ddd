// The small pool of threads on which blocking file work runs (folder walks, measuring), so it
// never holds the thread of an actor or of the caller's executor. `co_await onBlockingPool(f)`
// runs `f()` there and resumes the caller on its own executor with the result or the exception.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace nimbar::storage {

// Two threads, started at first use and joined at exit.
asio::thread_pool& blockingPool();

// g++ 12 destroys a temporary of a co_await expression twice when the awaited work throws. So
// this is no coroutine, takes the closure by reference and moves it into the spawned lambda;
// callers name the closure before awaiting: `auto work = [...]{...}; co_await onBlockingPool(work);`.
template <class F>
auto onBlockingPool(F& work) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return asio::co_spawn(
      blockingPool().get_executor(), [f = std::move(work)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

}  // namespace nimbar::storage

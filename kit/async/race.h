// The first of several awaitables to finish wins; the others are cancelled and awaited before
// the race returns. The result is the winner's value in the variant alternative of its position
// (std::monostate for a void awaitable); a winner that threw rethrows.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace nimbar::async {

namespace detail {

template <class T>
using Boxed = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
asio::awaitable<Boxed<T>> boxed(asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

template <class Variant, class Results, std::size_t... I>
Variant winner(Results& results, std::index_sequence<I...>) {
  const std::size_t first = std::get<0>(results)[0];
  std::optional<Variant> out;
  std::exception_ptr error;
  (((I == first) ? (error = std::get<1 + 2 * I>(results),
                    out.emplace(std::in_place_index<I>, std::move(std::get<2 + 2 * I>(results))), 0)
                 : 0),
   ...);
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace detail

template <class... T>
asio::awaitable<std::variant<detail::Boxed<T>...>> race(asio::awaitable<T>... tasks) {
  static_assert(sizeof...(T) >= 2, "a race needs two runners at least");
  auto executor = co_await asio::this_coro::executor;
  auto results = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(executor, detail::boxed(std::move(tasks)), asio::experimental::deferred)...)
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return detail::winner<std::variant<detail::Boxed<T>...>>(results, std::index_sequence_for<T...>{});
}

}  // namespace nimbar::async

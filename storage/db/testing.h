// Test support for code built on the pool's awaitable accesses. Included by test programs only.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace nimbar::storage::testing {

// Runs `task` to its end on a fresh io_context and returns its result or rethrows its error.
template <class T>
T runTask(asio::awaitable<T> task) {
  asio::io_context context;
  std::exception_ptr error;
  std::optional<T> result;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  context.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void runTask(asio::awaitable<void> task) {
  asio::io_context context;
  std::exception_ptr error;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { error = e; });
  context.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace nimbar::storage::testing

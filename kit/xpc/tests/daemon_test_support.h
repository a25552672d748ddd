// Shared pieces of the end-to-end daemon tests: a private temporary folder, the count of open
// descriptors, and running a call on a pool with a deadline.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::xpctest {

struct TempFolder {
  std::string path;
  TempFolder() {
    std::string t = std::filesystem::temp_directory_path().string() + "/xpc-test-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

inline std::size_t openFdCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Runs a call to its end; a call that hangs fails the test rather than the whole run.
template <class T>
T runOn(asio::thread_pool& pool, asio::awaitable<T> a) {
  auto f = asio::co_spawn(pool, std::move(a), asio::use_future);
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "call did not finish";
    std::abort();
  }
  return f.get();
}

// The NimbarError a call ends with.
template <class T>
NimbarError failureOn(asio::thread_pool& pool, asio::awaitable<T> a) {
  try {
    runOn(pool, std::move(a));
  } catch (const NimbarError& e) {
    return e;
  }
  ADD_FAILURE() << "call succeeded";
  return NimbarError(NimbarError::Code::notFound, "");
}

}  // namespace nimbar::xpctest

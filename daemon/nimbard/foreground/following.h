// Runs one build while its log is followed on the terminal: a poll of the build log tail every
// 200 ms beside the build, stopped and awaited when the build ends, then the rest of the stored
// log from the build's report.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "daemon/nimbard/foreground/build_log_tail.h"

namespace nimbar::daemon {

namespace detail {

// The poll loop and the build share one executor (the daemon's single-threaded context), so the
// flags need no lock: between two suspensions nothing else runs.
struct PollLoop {
  explicit PollLoop(const asio::any_io_executor& executor) : pause(executor), ended(executor) {}
  bool stop = false;
  bool done = false;
  asio::steady_timer pause;  // the 200 ms between polls; cancelled to stop at once
  asio::steady_timer ended;  // cancelled when the loop has ended
};

inline asio::awaitable<void> pollUntilStopped(std::shared_ptr<BuildLogTail> tail, std::shared_ptr<PollLoop> loop) {
  while (!loop->stop) {
    co_await tail->poll();
    if (loop->stop) break;
    loop->pause.expires_after(BuildLogTail::pollInterval);
    std::error_code ignored;  // a cancelled pause leads back to the test above
    co_await loop->pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace detail

// `work` is the build; `reportOf` picks the report out of its result, none when nothing was
// built. A tail that cannot start fails the call before the build begins; a failing build
// passes its error on unchanged and prints nothing more. The polls never outlive the build:
// the loop is stopped and awaited before the report is finished.
template <class Result>
asio::awaitable<Result> following(BuildLogTail::BuildLister list, BuildLogTail::BlobReader blobs,
                                  storage::DataFolder folder, DaemonOutput output,
                                  std::function<asio::awaitable<Result>()> work,
                                  std::function<std::optional<BuildReport>(const Result&)> reportOf) {
  auto tail = co_await BuildLogTail::start(std::move(list), std::move(blobs), std::move(folder), std::move(output));
  const auto executor = co_await asio::this_coro::executor;
  auto loop = std::make_shared<detail::PollLoop>(executor);
  loop->ended.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(executor, detail::pollUntilStopped(tail, loop), [loop](std::exception_ptr) {
    loop->done = true;  // poll passes over its own faults; nothing else can throw here
    loop->ended.cancel();
  });

  std::optional<Result> result;
  std::exception_ptr failure;
  try {
    result.emplace(co_await work());
  } catch (...) {
    failure = std::current_exception();
  }
  loop->stop = true;
  loop->pause.cancel();
  if (!loop->done) {
    std::error_code ignored;
    co_await loop->ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (failure) std::rethrow_exception(failure);
  if (auto report = reportOf(*result)) tail->finish(*report);
  co_return std::move(*result);
}

}  // namespace nimbar::daemon

// The cancellation context of the guest's blocking tasks. A context fires when it is stopped,
// when its parent fires, or once its deadline has passed. Every blocking wait of the guest goes
// through Context::poll, which also waits on the context's stop descriptor (an eventfd) and
// bounds the wait by the deadline, so stopping a context wakes every task that waits under it.
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "guest/linux/internal/result/error.h"

namespace nimbar::guest::task {

using Clock = std::chrono::steady_clock;

// The context was stopped: "context canceled".
const result::Error& ErrCanceled();
// The context's deadline passed: "context deadline exceeded".
const result::Error& ErrDeadlineExceeded();

class Context {
 public:
  // A root context: it fires only when stopped.
  Context();

  // A context that fires with this one, or on its own stop or deadline. The later of the two
  // deadlines never counts: a child's deadline is at most its parent's.
  Context child() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  // Fires this context and every context made from it. Idempotent, thread-safe.
  void stop() const;

  bool done() const;
  // Why it fired (ErrCanceled or ErrDeadlineExceeded), or nothing while it has not.
  std::optional<result::Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // Readable once the context was stopped (not on a deadline alone; poll bounds waits by it).
  int stopFd() const noexcept;

  // Waits until one of `fds` is ready (their revents set), `timeout` passes, or the context
  // fires. Gives the number of ready entries (0 when the timeout passed), or the context's error
  // once it fired, or a system error. An interrupted wait is resumed.
  result::Result<int> poll(std::span<pollfd> fds, std::optional<Clock::duration> timeout = std::nullopt) const;
  // Waits for `d` unless the context fires first; then its error.
  result::Status sleep(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context withDeadlineOf(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> state_;
};

}  // namespace nimbar::guest::task

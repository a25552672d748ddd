// A connect that cannot be cancelled, given a time limit by a race: the first of the answer and
// the timer decides; a connection that answers after the timer won is handed to `late` (which
// closes it), and a late failure is dropped. The answer may come from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "daemon/nimbard/guestlink/guest_channel_values.h"
#include "daemon/nimbard/guestlink/guest_connection.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::guestlink {

inline constexpr Duration kConnectLimit = std::chrono::seconds(30);

using ConnectAnswer = std::variant<std::shared_ptr<HalfClosableConnection>, NimbarError>;
using AnswerFunction = std::function<void(ConnectAnswer)>;

// Runs on the calling coroutine's executor; throws the answer's error or timedOut(). `T` is what a
// successful attempt gives (a connection, a descriptor); a late one is handed to `late`.
template <class T>
asio::awaitable<T> raceConnect(Duration limit, std::function<void(std::function<void(std::variant<T, NimbarError>)>)> start,
                               std::function<void(T)> late, std::function<NimbarError()> timedOut) {
  using Answer = std::variant<T, NimbarError>;
  struct State {
    explicit State(asio::any_io_executor ex) : executor(ex), timer(ex) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;  // touched only on `executor`
    std::mutex mutex;
    bool claimed = false;
    std::optional<Answer> answer;
  };
  auto state = std::make_shared<State>(co_await asio::this_coro::executor);
  // The timer is armed before the attempt starts, so an answer given at once still wins.
  state->timer.expires_after(limit < Duration::zero() ? Duration::zero() : limit);
  start([state, late](Answer answer) {
    {
      std::unique_lock lock(state->mutex);
      if (!state->claimed) {
        state->claimed = true;
        state->answer.emplace(std::move(answer));
        lock.unlock();
        asio::post(state->executor, [state] { state->timer.cancel(); });
        return;
      }
    }
    if (auto* value = std::get_if<T>(&answer)) late(std::move(*value));
  });
  bool answered = false;
  {
    std::lock_guard lock(state->mutex);
    answered = state->claimed;
  }
  if (!answered) {
    std::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::optional<Answer> answer;
  {
    std::lock_guard lock(state->mutex);
    if (!state->claimed) {
      state->claimed = true;
    } else {
      answer = std::move(state->answer);
    }
  }
  if (!answer) throw timedOut();
  if (auto* error = std::get_if<NimbarError>(&*answer)) throw *error;
  co_return std::get<T>(std::move(*answer));
}

// The race for a connection.
asio::awaitable<std::shared_ptr<HalfClosableConnection>> connectRace(
    Duration limit, std::function<void(AnswerFunction)> start,
    std::function<void(std::shared_ptr<HalfClosableConnection>)> late, std::function<NimbarError()> timedOut);

// "The connection to vsock port N did not answer in 30 seconds."
NimbarError connectTimedOut(GuestPort port);
// "The guest does not listen on vsock port N yet: <reason>"
NimbarError notListening(GuestPort port, std::string_view reason);

}  // namespace nimbar::guestlink

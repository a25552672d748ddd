#include "daemon/nimbard/guestlink/connect_race.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <optional>

namespace nimbar::guestlink {

namespace {

struct RaceState {
  explicit RaceState(asio::any_io_executor ex) : executor(ex), timer(ex) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;  // touched only on `executor`
  std::mutex mutex;
  bool claimed = false;
  std::optional<ConnectAnswer> answer;
};

}  // namespace

asio::awaitable<std::shared_ptr<HalfClosableConnection>> connectRace(
    Duration limit, std::function<void(AnswerFunction)> start,
    std::function<void(std::shared_ptr<HalfClosableConnection>)> late, std::function<NimbarError()> timedOut) {
  auto state = std::make_shared<RaceState>(co_await asio::this_coro::executor);
  // The timer is armed before the attempt starts, so an answer given at once still wins.
  state->timer.expires_after(limit < Duration::zero() ? Duration::zero() : limit);
  start([state, late](ConnectAnswer answer) {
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
    if (auto* connection = std::get_if<std::shared_ptr<HalfClosableConnection>>(&answer); connection && *connection) {
      late(std::move(*connection));
    }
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
  std::optional<ConnectAnswer> answer;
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
  co_return std::get<std::shared_ptr<HalfClosableConnection>>(std::move(*answer));
}

NimbarError connectTimedOut(GuestPort port) {
  return NimbarError(NimbarError::Code::invalidState, "The connection to vsock port " +
                                                          std::to_string(static_cast<std::uint32_t>(port)) +
                                                          " did not answer in 30 seconds.");
}

NimbarError notListening(GuestPort port, std::string_view reason) {
  return NimbarError(NimbarError::Code::invalidState, "The guest does not listen on vsock port " +
                                                          std::to_string(static_cast<std::uint32_t>(port)) +
                                                          " yet: " + std::string(reason));
}

}  // namespace nimbar::guestlink

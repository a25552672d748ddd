#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "kit/async/latch.h"
#include "kit/async/race.h"
#include "kit/async/shared_result.h"

namespace nimbar::async {
namespace {

// Runs what is ready (or, given a time, until the work runs out or the time passes). An
// io_context that ran out of work stays stopped until restarted.
void settle(asio::io_context& io, std::chrono::milliseconds upTo = std::chrono::milliseconds(0)) {
  io.restart();
  if (upTo.count() > 0)
    io.run_for(upTo);
  else
    io.poll();
}

// What one spawned awaitable ended with.
template <class T>
struct Ended {
  bool done = false;
  std::optional<T> value;
  std::string error;
};

template <class T, class Token>
void spawn(asio::io_context& io, asio::awaitable<T> task, Ended<T>& ended, Token&& wrap) {
  asio::co_spawn(io, std::move(task), wrap([&ended](std::exception_ptr e, T v) {
                   ended.done = true;
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       ended.error = x.what();
                     }
                   } else {
                     ended.value = std::move(v);
                   }
                 }));
}
template <class T>
void spawn(asio::io_context& io, asio::awaitable<T> task, Ended<T>& ended) {
  spawn(io, std::move(task), ended, [](auto h) { return h; });
}
template <class T>
void spawn(asio::io_context& io, asio::awaitable<T> task, Ended<T>& ended, asio::cancellation_signal& cancel) {
  spawn(io, std::move(task), ended, [&](auto h) { return asio::bind_cancellation_slot(cancel.slot(), std::move(h)); });
}

TEST(Latch, WakesEveryWaiterOnceAndACancelledWaiterAlone) {
  asio::io_context io;
  auto latch = Latch<int>::make();
  Ended<int> a, b, late;
  asio::cancellation_signal cancelB;
  spawn(io, latch->wait(), a);
  spawn(io, latch->wait(), b, cancelB);
  settle(io);
  EXPECT_EQ(latch->waiterCount(), 2u);
  cancelB.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(b.done);
  EXPECT_FALSE(b.value);
  EXPECT_FALSE(b.error.empty());
  EXPECT_FALSE(a.done);
  EXPECT_EQ(latch->waiterCount(), 1u);

  EXPECT_TRUE(latch->set(7));
  EXPECT_FALSE(latch->set(8));
  settle(io);
  EXPECT_EQ(a.value, 7);
  spawn(io, latch->wait(), late);
  settle(io);
  EXPECT_EQ(late.value, 7) << late.done << " " << late.error;
  EXPECT_EQ(latch->value(), 7);
}

asio::awaitable<int> afterTimer(asio::steady_timer& timer, int value) {
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<int> failing(asio::steady_timer& timer) {
  co_await timer.async_wait(asio::use_awaitable);
  throw std::runtime_error("the task failed");
}

TEST(SharedResult, EveryAwaiterGetsTheOutcomeAlsoAfterItCameAndCancellingOneLeavesTheTask) {
  asio::io_context io;
  asio::steady_timer gate(io, std::chrono::hours(1));
  auto result = SharedResult<int>::start(io.get_executor(), afterTimer(gate, 42));
  Ended<int> first, cancelled, after;
  asio::cancellation_signal cancel;
  spawn(io, result->get(), first);
  spawn(io, result->get(), cancelled, cancel);
  settle(io);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(cancelled.done);
  EXPECT_FALSE(cancelled.value);
  EXPECT_FALSE(result->finished());
  gate.cancel();  // lets the task's wait end; it still returns its value
  settle(io);
  EXPECT_FALSE(first.value) << "the timer's cancellation is the task's error";
  EXPECT_TRUE(result->finished());

  asio::steady_timer gate2(io, std::chrono::hours(1));
  auto ok = SharedResult<int>::start(io.get_executor(), afterTimer(gate2, 5));
  gate2.expires_at(std::chrono::steady_clock::now());
  settle(io, std::chrono::seconds(1));
  ASSERT_TRUE(ok->finished());
  spawn(io, ok->get(), after);
  settle(io);
  EXPECT_EQ(after.value, 5);

  asio::steady_timer gate3(io, std::chrono::steady_clock::now());
  auto bad = SharedResult<int>::start(io.get_executor(), failing(gate3));
  Ended<int> x, y;
  spawn(io, bad->get(), x);
  settle(io, std::chrono::seconds(1));
  spawn(io, bad->get(), y);
  settle(io);
  EXPECT_EQ(x.error, "the task failed");
  EXPECT_EQ(y.error, "the task failed");
}

asio::awaitable<void> waitLong(asio::steady_timer& timer, bool& cancelled) {
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const std::system_error& e) {
    cancelled = e.code() == asio::error::operation_aborted;
    throw;
  }
}

TEST(Race, TheFirstToFinishWinsAndTheOthersAreCancelled) {
  asio::io_context io;
  auto latch = Latch<std::string>::make();
  asio::steady_timer slow(io, std::chrono::hours(1));
  bool slowCancelled = false;
  Ended<std::variant<std::string, std::monostate>> ended;
  spawn(io, race(latch->wait(), waitLong(slow, slowCancelled)), ended);
  settle(io);
  EXPECT_FALSE(ended.done);
  latch->set("stopped");
  settle(io);
  ASSERT_TRUE(ended.value);
  EXPECT_EQ(ended.value->index(), 0u);
  EXPECT_EQ(std::get<0>(*ended.value), "stopped");
  EXPECT_TRUE(slowCancelled);
  EXPECT_EQ(latch->waiterCount(), 0u);

  // The winner's failure is the race's failure; the loser's wait is cancelled.
  auto never = Latch<std::string>::make();
  asio::steady_timer now(io, std::chrono::steady_clock::now());
  Ended<std::variant<std::string, int>> failed;
  spawn(io, race(never->wait(), failing(now)), failed);
  settle(io, std::chrono::seconds(1));
  EXPECT_EQ(failed.error, "the task failed");
  EXPECT_EQ(never->waiterCount(), 0u);
}

}  // namespace
}  // namespace nimbar::async

#include "daemon/nimbard/vm/memory_budget.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/foundation/nimbar_error.h"
#include "platform/host/host_memory.h"

namespace nimbar::daemon {
namespace {

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// One request's fate.
struct Request {
  bool waited = false;
  bool cancelOnWait = false;  // the task is cancelled in the window between onWait and queueing
  bool done = false;
  std::optional<MemoryReservation> granted;
  std::optional<NimbarError> error;
  asio::cancellation_signal cancel;
};

// The budget on a manual executor: nothing runs until the test lets it.
class MemoryBudgetTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  std::shared_ptr<MemoryBudget> budget_ = MemoryBudget::make(io_.get_executor(), 16 * GiB);

  void settle() {
    io_.restart();
    io_.poll();
  }
  void ask(Request& r, std::uint64_t bytes) {
    asio::co_spawn(io_, budget_->reserve(bytes,
                                                 [&r] {
                                                   r.waited = true;
                                                   if (r.cancelOnWait) r.cancel.emit(asio::cancellation_type::terminal);
                                                 }),
                   asio::bind_cancellation_slot(r.cancel.slot(), [&r](std::exception_ptr e, MemoryReservation got) {
                     r.done = true;
                     if (!e) {
                       r.granted = got;
                       return;
                     }
                     try {
                       std::rethrow_exception(e);
                     } catch (const NimbarError& x) {
                       r.error = x;
                     } catch (...) {
                       r.error = NimbarError(NimbarError::Code::internal, "not a NimbarError");
                     }
                   }));
  }
  template <class T>
  T now(asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(a), [&](std::exception_ptr, T v) { out = v; });
    settle();
    return *out;
  }
  void release(const Request& r) {
    asio::co_spawn(io_, budget_->release(*r.granted), [](std::exception_ptr) {});
    settle();
  }
};

TEST_F(MemoryBudgetTest, GrantsAtOnceUpToTheWholeBudgetAndRefusesMore) {
  Request more, all;
  ask(more, 16 * GiB + 1);
  settle();
  ASSERT_TRUE(more.error);
  EXPECT_EQ(more.error->code(), NimbarError::Code::capacity);
  EXPECT_EQ(more.error->message(),
            "The VM needs 16.0 GB of memory, more than the whole budget of 16.0 GB (75% of this computer's memory). "
            "Choose a smaller profile or fewer GB in run.vm.memory.");
  ask(all, 16 * GiB);
  settle();
  ASSERT_TRUE(all.granted);
  EXPECT_EQ(all.granted->id, 0) << "a refusal uses up no id";
  EXPECT_FALSE(all.waited);
  EXPECT_EQ(now(budget_->availableBytes()), 0u);
}

TEST_F(MemoryBudgetTest, QueueIsFirstComeFirstServed) {
  Request six, big, small, zero;
  ask(six, 6 * GiB);
  settle();
  ask(big, 12 * GiB);  // 10 GiB free: waits
  ask(small, 1 * GiB);  // would fit, but waits behind the head
  ask(zero, 0);
  settle();
  EXPECT_TRUE(six.granted);
  EXPECT_TRUE(big.waited && small.waited && zero.waited);
  EXPECT_FALSE(big.done || small.done || zero.done);
  EXPECT_EQ(now(budget_->waitingCount()), 3u);
  EXPECT_EQ(now(budget_->check(1 * GiB)), (MemoryCheck{1 * GiB, 10 * GiB, false}));

  release(six);
  EXPECT_TRUE(big.granted && small.granted && zero.granted);
  EXPECT_EQ(big.granted->id, 1);
  EXPECT_EQ(small.granted->id, 2);
  EXPECT_EQ(now(budget_->reservedBytes()), 13 * GiB);
  release(six);  // twice: nothing changes
  EXPECT_EQ(now(budget_->reservedBytes()), 13 * GiB);
  EXPECT_EQ(now(budget_->check(3 * GiB)), (MemoryCheck{3 * GiB, 3 * GiB, true}));
}

TEST_F(MemoryBudgetTest, CancellingTheHeadLetsTheOthersThrough) {
  Request eight, head, behind;
  ask(eight, 8 * GiB);
  settle();
  ask(head, 12 * GiB);
  ask(behind, 4 * GiB);
  settle();
  EXPECT_EQ(now(budget_->waitingCount()), 2u);
  head.cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(head.error);
  EXPECT_EQ(head.error->code(), NimbarError::Code::invalidState);
  EXPECT_EQ(head.error->message(), "The wait for VM memory was cancelled.");
  EXPECT_TRUE(behind.granted);
  EXPECT_EQ(now(budget_->waitingCount()), 0u);
}

TEST_F(MemoryBudgetTest, ACancelBeforeQueueingFailsAndAGrantBeforeTheCancelStands) {
  Request full, early, late;
  ask(full, 16 * GiB);
  settle();
  early.cancelOnWait = true;
  ask(early, 1 * GiB);
  settle();
  EXPECT_TRUE(early.waited);
  ASSERT_TRUE(early.error);
  EXPECT_EQ(early.error->message(), "The wait for VM memory was cancelled.");
  EXPECT_EQ(now(budget_->waitingCount()), 0u);

  ask(late, 2 * GiB);
  settle();
  release(full);  // grants `late`; its resumption is queued
  late.cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(late.granted) << (late.error ? late.error->message() : "");
  EXPECT_EQ(now(budget_->reservedBytes()), 2 * GiB);
}

TEST_F(MemoryBudgetTest, TotalFromPhysicalMemoryAndTheFractionInTheRefusal) {
  auto budget = MemoryBudget::make(io_.get_executor(), 10 * GiB, 0.5);
  EXPECT_EQ(budget->totalBytes(), 5 * GiB);
  EXPECT_EQ(MemoryBudget::make(io_.get_executor(), 3, 0.75)->totalBytes(), 2u);
  EXPECT_EQ(MemoryBudget::make(io_.get_executor(), platform::FakeHostMemory(8 * GiB))->totalBytes(), 6 * GiB);
  budget_ = budget;
  Request r;
  ask(r, 6 * GiB);
  settle();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "The VM needs 6.0 GB of memory, more than the whole budget of 5.0 GB (50% of this computer's memory). "
            "Choose a smaller profile or fewer GB in run.vm.memory.");
  EXPECT_EQ(MemoryCheck::describe(1610612736), "1.5 GB");
  EXPECT_EQ(MemoryBudget::describe(8589934592), "8.0 GB");
}

}  // namespace
}  // namespace nimbar::daemon

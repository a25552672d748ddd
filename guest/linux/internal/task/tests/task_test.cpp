#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "guest/linux/internal/task/context.h"
#include "guest/linux/internal/task/group.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::task {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

TEST(GuestContext, StopWakesABlockedPollAndEveryChild) {
  Context root;
  const Context child = root.child();
  const Context grandchild = child.withTimeout(1h);
  Pipe p;
  auto waiter = std::async(std::launch::async, [&] {
    pollfd fd{p.read.get(), POLLIN, 0};
    return grandchild.poll({&fd, 1});
  });
  // The waiter has not returned on its own: nothing is written to the pipe.
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  root.stop();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  const auto r = waiter.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrCanceled()));
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err()->text(), "context canceled");
  // A context made from a stopped one starts stopped.
  EXPECT_TRUE(root.child().done());
  root.stop();  // again: nothing more happens
}

TEST(GuestContext, StoppingAChildLeavesItsParent) {
  Context root;
  const Context child = root.child();
  child.stop();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(root.done());
}

TEST(GuestContext, PollReportsReadyDescriptorsTimeoutsAndDeadlines) {
  Context root;
  Pipe p;
  pollfd fd{p.read.get(), POLLIN, 0};
  auto none = root.poll({&fd, 1}, 10ms);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);

  ASSERT_EQ(::write(p.write.get(), "x", 1), 1);
  auto one = root.poll({&fd, 1}, 10s);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, 1);
  EXPECT_TRUE(fd.revents & POLLIN);

  // The deadline ends the wait even when the caller asked for longer.
  const Context short_ = root.withTimeout(30ms);
  Pipe q;
  pollfd idle{q.read.get(), POLLIN, 0};
  const auto start = Clock::now();
  auto late = short_.poll({&idle, 1}, 1h);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().is(ErrDeadlineExceeded()));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_EQ(short_.err()->text(), "context deadline exceeded");

  // A child never outlives its parent's deadline.
  const auto parentDeadline = *short_.deadline();
  EXPECT_EQ(*short_.withTimeout(1h).deadline(), parentDeadline);
  EXPECT_TRUE(short_.child().done());
  EXPECT_FALSE(root.deadline().has_value());
}

TEST(GuestContext, SleepEndsEarlyWhenStopped) {
  Context root;
  EXPECT_TRUE(root.sleep(1ms).ok());
  std::thread stopper([&] { root.stop(); });
  const auto s = root.sleep(1h);
  stopper.join();
  EXPECT_TRUE(s.is(ErrCanceled()));
}

TEST(GuestTaskGroup, WaitsForEveryTaskAndJoinsEndedOnes) {
  std::atomic<int> ran{0};
  Context stop;
  {
    Group g;
    for (int i = 0; i < 8; ++i) g.spawn([&] { ++ran; });
    g.wait();
    EXPECT_EQ(ran.load(), 8);
    EXPECT_EQ(g.size(), 0u);
    // A long task and one that ends; spawning again joins the ended one.
    g.spawn([&] { (void)stop.sleep(1h); });
    std::promise<void> done;
    g.spawn([&] { done.set_value(); });
    done.get_future().wait();
    // Ended tasks are joined by later spawns, never left to grow the group: it settles at the
    // long task and the newest one.
    for (int i = 0; i < 1000 && g.size() > 2; ++i) g.spawn([] {});
    EXPECT_LE(g.size(), 2u);
    stop.stop();
  }  // the destructor waits for the long task, which the stop ended
  EXPECT_TRUE(stop.done());
}

}  // namespace
}  // namespace nimbar::guest::task

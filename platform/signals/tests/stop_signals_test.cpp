// The stop signals as events: every handler gets each signal, and a signal that no handler takes
// any more neither ends the process nor is lost to the handlers registered later.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/signals/stop_signals.h"

namespace nimbar::platform {
namespace {

// Signals seen by one handler, waited on with a deadline.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> signals;

  SignalEvents::Handler handler() {
    return [this](int s) {
      {
        std::lock_guard lock(mutex);
        signals.push_back(s);
      }
      changed.notify_all();
    };
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return signals.size() >= count; });
  }
};

class LiveStopSignals : public ::testing::Test {
 protected:
  // The test program makes no thread before this, so every later thread inherits the mask.
  static void SetUpTestSuite() { LiveSignals::prepareProcess(); }
};

TEST_F(LiveStopSignals, EveryHandlerGetsEachSignalOfItsList) {
  LiveSignals& live = LiveSignals::process();
  Seen a, b, hangUpOnly;
  const auto ka = live.add({SIGINT, SIGTERM}, a.handler());
  const auto kb = live.add({SIGINT, SIGTERM}, b.handler());
  const auto kh = live.add({SIGHUP}, hangUpOnly.handler());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(a.waitFor(1));
  ASSERT_TRUE(b.waitFor(1));
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_TRUE(hangUpOnly.waitFor(1));
  live.remove(ka);
  live.remove(kb);
  live.remove(kh);
  EXPECT_EQ(a.signals, std::vector<int>{SIGTERM});
  EXPECT_EQ(b.signals, std::vector<int>{SIGTERM});
  EXPECT_EQ(hangUpOnly.signals, std::vector<int>{SIGHUP});
}

TEST_F(LiveStopSignals, ASignalAfterRemovalNeitherKillsNorIsLostToLaterHandlers) {
  LiveSignals& live = LiveSignals::process();
  Seen gone;
  live.remove(live.add({SIGINT}, gone.handler()));
  // No handler: the process lives on (the default action would end it).
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  Seen later;
  const auto key = live.add({SIGINT}, later.handler());
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(later.waitFor(1));
  live.remove(key);
  EXPECT_TRUE(gone.signals.empty());
  // Still blocked after every handler went: the mask is the process's for its whole life.
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGINT), 1);
  EXPECT_EQ(sigismember(&mask, SIGTERM), 1);
  EXPECT_EQ(sigismember(&mask, SIGHUP), 1);
}

TEST(FakeStopSignals, DeliversToTheRegisteredHandlersOnly) {
  FakeSignals fake;
  Seen a, b;
  const auto ka = fake.add({SIGINT, SIGTERM}, a.handler());
  fake.add({SIGINT}, b.handler());
  fake.deliver(SIGTERM);
  fake.remove(ka);
  fake.deliver(SIGINT);
  EXPECT_EQ(a.signals, std::vector<int>{SIGTERM});
  EXPECT_EQ(b.signals, std::vector<int>{SIGINT});
}

}  // namespace
}  // namespace nimbar::platform

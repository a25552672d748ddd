// The bounded stop: the force-stop trigger, stopping active runs in rounds, the deadline on a
// manual clock, and a second signal cutting the stop short.
#include "daemon/nimbard/lifecycle/serve_shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace nimbar::daemon {
namespace {

RunID runId(char last) { return *RunID::fromRawValue("run_01HZX" + std::string(20, '0') + last); }

// A boot clock the test moves: sleeps end when the clock passed their end or the token stops.
class ManualClock {
 public:
  ServeShutdown::Sleep sleep() {
    return [this](std::chrono::milliseconds d, std::stop_token stop) {
      // Before the lock: a token stopped already runs the callback at once, on this thread.
      std::stop_callback wake(stop, [this] {
        std::lock_guard l(mutex_);
        changed_.notify_all();
      });
      std::unique_lock lock(mutex_);
      const auto end = now_ + d;
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return now_ >= end || stop.stop_requested(); });
      return now_ >= end;
    };
  }
  void advance(std::chrono::milliseconds d) {
    {
      std::lock_guard lock(mutex_);
      now_ += d;
    }
    changed_.notify_all();
  }
  // Waits until the n-th sleep has begun.
  bool waitForSleeps(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return started_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds now_{0};
  int started_ = 0;
};

struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  ServeShutdown::Log log() {
    return [this](const std::string& l) {
      std::lock_guard lock(mutex);
      lines.push_back(l);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Runs listed by a script; stop() counts and may throw.
struct FakeRuns : RunControlling {
  std::mutex mutex;
  std::function<std::vector<RunID>(int call)> listed = [](int) { return std::vector<RunID>{}; };
  bool stopThrows = false;
  int listCalls = 0, stops = 0;

  RunLaunch start(const StartRunRequest&, const Progress&) override { throw NimbarError(NimbarError::Code::internal, ""); }
  UniqueFd attach(const RunID&) override { return UniqueFd(); }
  void stop(const RunID&) override {
    {
      std::lock_guard lock(mutex);
      ++stops;
    }
    if (stopThrows) throw NimbarError(NimbarError::Code::internal, "stuck");
  }
  std::vector<RunID> activeRuns() override {
    int call = 0;
    {
      std::lock_guard lock(mutex);
      call = listCalls++;
    }
    return listed(call);
  }
  std::vector<RunID> recover() override { return {}; }
};

TEST(ForceStop, CallsItsHandlerOnceWhetherFiredBeforeOrAfterRegistration) {
  int calls = 0;
  ForceStop early;
  early.fire();
  early.onFire([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  ForceStop late;
  late.onFire([&] { ++calls; });
  late.fire();
  late.fire();
  EXPECT_EQ(calls, 2);
}

TEST(StopActiveRuns, AStopThatAlwaysThrowsGivesFiveRoundsOfLines) {
  FakeRuns runs;
  runs.stopThrows = true;
  runs.listed = [](int) { return std::vector<RunID>{runId('A')}; };
  Lines lines;
  ManualClock clock;
  ServeShutdown::stopActiveRuns(runs, [] { return 0; }, lines.log(), clock.sleep(), {});
  EXPECT_EQ(runs.stops, 5);
  const std::vector<std::string> expected(5, "The run " + runId('A').rawValue() + " could not be stopped: stuck");
  EXPECT_EQ(lines.all(), expected);
}

TEST(StopActiveRuns, WaitsForAStartInFlightThatIsListedLater) {
  FakeRuns runs;
  std::atomic<std::int64_t> inFlight{1};
  // Listed from the fourth look (after 30 ms of polls); stopped runs leave the list.
  runs.listed = [&](int call) {
    if (call == 3) {
      inFlight = 0;
      return std::vector<RunID>{runId('S')};
    }
    return std::vector<RunID>{};
  };
  ManualClock clock;
  std::thread stopper([&] {
    ServeShutdown::stopActiveRuns(runs, [&] { return inFlight.load(); }, Lines().log(), clock.sleep(), {});
  });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.waitForSleeps(i));
    clock.advance(std::chrono::milliseconds(10));
  }
  stopper.join();
  EXPECT_EQ(runs.stops, 1);
  EXPECT_EQ(runs.listCalls, 5);
}

TEST(ServeShutdownRun, FinishedWorkAnswersTrue) {
  ForceStop force;
  ManualClock clock;
  Lines lines;
  ServeShutdown shutdown(clock.sleep());
  bool ran = false;
  EXPECT_TRUE(shutdown.run(std::chrono::seconds(15), force, lines.log(), [&](std::stop_token) { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(lines.all().empty());
}

TEST(ServeShutdownRun, TheDeadlineCutsTheStopShortAndStopsTheWork) {
  ForceStop force;
  ManualClock clock;
  Lines lines;
  std::atomic<bool> workStopped{false};
  bool finished = true;
  {
    ServeShutdown shutdown(clock.sleep());
    std::thread mover([&] {
      clock.waitForSleeps(1);
      clock.advance(std::chrono::seconds(15));
    });
    finished = shutdown.run(std::chrono::seconds(15), force, lines.log(), [&](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      workStopped = true;
    });
    mover.join();
  }  // joins the stopped work
  EXPECT_FALSE(finished);
  EXPECT_EQ(lines.all(), std::vector<std::string>{std::string(ServeShutdown::deadlineLine)});
  EXPECT_TRUE(workStopped);
}

TEST(ServeShutdownRun, ASecondSignalCutsItShortAndAThirdAddsNothing) {
  ManualClock clock;
  for (const bool before : {false, true}) {
    ForceStop force;
    Lines lines;
    if (before) force.fire();  // the signal came before the handler was registered
    ServeShutdown shutdown(clock.sleep());
    const bool finished = shutdown.run(std::chrono::seconds(15), force, lines.log(), [&](std::stop_token stop) {
      if (!before) force.fire();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
    });
    force.fire();
    EXPECT_FALSE(finished);
    EXPECT_EQ(lines.all(), std::vector<std::string>{std::string(ServeShutdown::secondSignalLine)});
  }
}

}  // namespace
}  // namespace nimbar::daemon

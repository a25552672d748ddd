#include "kit/access/token_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "kit/codec/base64.h"
#include "kit/foundation/nimbar_error.h"
#include "platform/process/boot_clock_sleep.h"
#include "platform/process/fake_sign_in_host.h"
#include "platform/process/live_sign_in_host.h"

namespace nimbar::platform::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPrefix = "sk-ant-oat01-";
const std::string kToken = kPrefix + "AbCdEfGhIjKlMnOpQrStUvWxYz_-0123456789";

// The quiet timer's clock: sleeps end only when the test says so (or when they are cancelled).
class ManualSleep {
 public:
  TokenCapture::Sleep function() {
    return [this](std::chrono::milliseconds d, std::stop_token stop) {
      std::unique_lock lock(m_);
      EXPECT_EQ(d, TokenCapture::quietTime);
      threads_.insert(std::this_thread::get_id());
      const int mine = ++started_;
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return released_ >= mine; });
      return !stop.stop_requested();
    };
  }
  bool waitStarted(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_until(lock, Clock::now() + 10s, [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard lock(m_);
    return started_;
  }
  // How many threads the sleeps ran on.
  std::size_t threads() {
    std::lock_guard lock(m_);
    return threads_.size();
  }
  void releaseAll() {
    std::lock_guard lock(m_);
    released_ = started_;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  int started_ = 0;
  int released_ = 0;
  std::set<std::thread::id> threads_;
};

struct Harness {
  std::shared_ptr<FakeSignInHostCommand> host = std::make_shared<FakeSignInHostCommand>();
  std::shared_ptr<FakeSignInHostProcess> process = std::make_shared<FakeSignInHostProcess>();
  ManualSleep sleep;
  std::shared_ptr<TokenCapture> capture = TokenCapture::make(host, sleep.function());
  std::vector<std::string> shown;
  std::mutex shownLock;

  Harness() { host->queue(process); }
  std::future<TokenCaptureOutcome> start(std::int64_t columns = 200) {
    return std::async(std::launch::async, [this, columns] {
      return capture->run({"claude", "setup-token"}, kPrefix, columns, 30, {}, [this](std::span<const std::byte> b) {
        std::lock_guard lock(shownLock);
        shown.emplace_back(asText(b));
      });
    });
  }
  static TokenCaptureOutcome get(std::future<TokenCaptureOutcome>& f) {
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the capture did not end";
      std::abort();
    }
    return f.get();
  }
};

TEST(TokenCapture, EndsWithTheTokenAfterTheQuietTimeAndTerminates) {
  Harness h;
  auto result = h.start();
  h.process->emit("\x1b[32m" + kToken + "\x1b[0m\r\n");
  ASSERT_TRUE(h.sleep.waitStarted(1));
  h.sleep.releaseAll();
  const auto outcome = Harness::get(result);
  EXPECT_EQ(outcome, TokenCaptureOutcome::token(Secret(std::string_view(kToken))));
  EXPECT_EQ(h.process->terminateCount(), 1);
  EXPECT_EQ(h.capture->readerStorageForTests(), std::string(8192, '\0'));
}

TEST(TokenCapture, OutputPostponesTheQuietEnd) {
  Harness h;
  auto result = h.start();
  h.process->emit(kToken + "\n");
  ASSERT_TRUE(h.sleep.waitStarted(1));
  h.process->emit("Press Enter to continue\n");
  ASSERT_TRUE(h.sleep.waitStarted(2));
  h.sleep.releaseAll();  // the first timer was cancelled: only the second may finish the run
  EXPECT_EQ(Harness::get(result).kind(), TokenCaptureOutcome::Case::token);
  std::lock_guard lock(h.shownLock);
  EXPECT_EQ(h.shown, (std::vector<std::string>{kToken + "\n", "Press Enter to continue\n"}));
}

TEST(TokenCapture, OneTimerThreadServesEveryRestartAndTheRunEndsOnce) {
  Harness h;
  auto result = h.start();
  h.process->emit(kToken + "\n");
  ASSERT_TRUE(h.sleep.waitStarted(1));
  for (int i = 0; i < 5; ++i) {
    h.process->emit("still talking\n");
    ASSERT_TRUE(h.sleep.waitStarted(2 + i));
  }
  h.sleep.releaseAll();
  EXPECT_EQ(Harness::get(result).kind(), TokenCaptureOutcome::Case::token);
  EXPECT_EQ(h.sleep.started(), 6);
  EXPECT_EQ(h.sleep.threads(), 1u);
  EXPECT_EQ(h.process->terminateCount(), 1);
}

TEST(TokenCapture, ATokenCountsOnlyOnceItsRunHasEnded) {
  Harness h;
  auto result = h.start();
  h.process->emit(kToken);  // no separator yet: no timer
  h.process->emit("xyz");   // the same run goes on
  h.process->endOutput();
  h.process->exit(0);
  // The end of the output completes the run, and exit 0 hands the token over without a timer.
  EXPECT_EQ(Harness::get(result), TokenCaptureOutcome::token(Secret(std::string_view(kToken + "xyz"))));
  EXPECT_EQ(h.sleep.started(), 0);
}

TEST(TokenCapture, EndsByExitCode) {
  const struct {
    std::string name;
    std::string output;
    std::int32_t code;
    TokenCaptureOutcome outcome;
  } cases[] = {
      {"token and exit 0", kToken + "\n", 0, TokenCaptureOutcome::token(Secret(std::string_view(kToken)))},
      {"token and exit 1", kToken + "\n", 1, TokenCaptureOutcome::endedWithoutToken(1)},
      {"no token, exit 0", "Signed in.\n", 0, TokenCaptureOutcome::ended(0)},
      {"no token, exit 2", "", 2, TokenCaptureOutcome::ended(2)},
  };
  for (const auto& c : cases) {
    Harness h;
    auto result = h.start();
    if (!c.output.empty()) h.process->emit(c.output);
    h.process->endOutput();
    h.process->exit(c.code);
    EXPECT_EQ(Harness::get(result), c.outcome) << c.name;
    EXPECT_EQ(h.capture->readerStorageForTests(), std::string(8192, '\0')) << c.name;
  }
}

TEST(TokenCapture, StartsAtLeast200ColumnsWideAndPassesStartFailures) {
  Harness h;
  auto result = h.start(80);
  h.process->endOutput();
  h.process->exit(0);
  Harness::get(result);
  ASSERT_EQ(h.host->starts().size(), 1u);
  EXPECT_EQ(h.host->starts()[0].columns, 200);
  EXPECT_EQ(h.host->starts()[0].rows, 30);

  // Nothing queued: the host's start fails and run passes its error on unchanged.
  EXPECT_THROW(h.capture->run({"claude"}, kPrefix), NimbarError);
  EXPECT_THROW(h.capture->run({"/bin/claude"}, kPrefix), NimbarError);
}

TEST(TokenCapture, RealCommandThatStaysSilentIsTerminated) {
  auto host = std::make_shared<LiveSignInHostCommand>(std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}},
                                                      "/tmp");
  ManualSleep sleep;
  auto capture = TokenCapture::make(host, sleep.function());
  std::shared_ptr<SignInHostProcess> process;
  auto result = std::async(std::launch::async, [&] {
    return capture->run({"sh", "-c", "printf '\\033]0;sign in\\007Token: " + kToken + "\\n'; exec sleep 30"}, kPrefix,
                        80, 24, [&](const std::shared_ptr<SignInHostProcess>& p) { process = p; });
  });
  ASSERT_TRUE(sleep.waitStarted(1));
  sleep.releaseAll();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), TokenCaptureOutcome::token(Secret(std::string_view(kToken))));
  ASSERT_TRUE(process);
  EXPECT_EQ(process->waitForExit(Clock::now() + 10s), 143);
}

TEST(TokenCapture, RealCommandThatExitsWithTheToken) {
  auto host = std::make_shared<LiveSignInHostCommand>(std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}},
                                                      "/tmp");
  auto capture = TokenCapture::make(host, [](std::chrono::milliseconds, std::stop_token stop) {
    // Never elapses by itself: the command's exit must end the run.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return false;
  });
  const auto outcome = capture->run({"sh", "-c", "echo " + kToken + "; exit 0"}, kPrefix);
  EXPECT_EQ(outcome, TokenCaptureOutcome::token(Secret(std::string_view(kToken))));
  EXPECT_EQ(capture->readerStorageForTests(), std::string(8192, '\0'));
}

}  // namespace
}  // namespace nimbar::platform::test

namespace nimbar::platform::test {
namespace {

TEST(BootClockSleep, ElapsesOrStopsEarly) {
  EXPECT_TRUE(bootClockSleep(std::chrono::milliseconds(1), {}));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(bootClockSleep(std::chrono::hours(1), stopped.get_token()));
  std::stop_source later;
  std::jthread stopper([&] { later.request_stop(); });
  EXPECT_FALSE(bootClockSleep(std::chrono::hours(1), later.get_token()));
}

}  // namespace
}  // namespace nimbar::platform::test

#include "guest/linux/internal/provision/steps.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "guest/linux/internal/run/tests/temp_root.h"
#include "kit/guest/host_control_message.h"

namespace nimbar::guest::provision {
namespace {

using namespace std::chrono_literals;
using run::testing::TempRoot;

struct Captured {
  std::mutex mu;
  std::string stdoutText, stderrText;
  int concurrent = 0;
  bool overlapped = false;
  Output output() {
    return [this](std::string_view stream, std::string_view chunk) {
      {
        std::lock_guard lock(mu);
        if (++concurrent > 1) overlapped = true;
        (stream == StreamStdout ? stdoutText : stderrText).append(chunk);
      }
      std::lock_guard lock(mu);
      --concurrent;
    };
  }
};

class Steps : public ::testing::Test {
 protected:
  Runner runner() const {
    Runner r;
    r.Dir = root_.path();
    r.ScriptDir = root_ / "steps";
    r.Grace = 300ms;
    return r;
  }
  static ProvisionStep step(std::int64_t index, std::string script, std::int64_t timeoutMs = 10'000) {
    return ProvisionStep{index, "step " + std::to_string(index), std::move(script), timeoutMs};
  }
  bool scriptsGone() const { return std::filesystem::is_empty(root_ / "steps"); }

  TempRoot root_;
};

TEST_F(Steps, ExitStatusIsTheScriptsAndTheFirstFailureStopsIt) {
  Captured out;
  auto r = runner().Run(task::Context(), step(1, "echo one\necho two >&2\nexit 3\n"), {}, out.output());
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_FALSE(r.Cancelled);
  EXPECT_EQ(out.stdoutText, "one\n");
  EXPECT_EQ(out.stderrText, "two\n");
  EXPECT_TRUE(scriptsGone());

  Captured stopped;
  r = runner().Run(task::Context(), step(2, "echo before\n(exit 7)\necho never\n"), {}, stopped.output());
  EXPECT_EQ(r.ExitCode, 7);
  EXPECT_EQ(stopped.stdoutText, "before\n");
  // An unset variable and a failing pipeline stop the script too.
  EXPECT_EQ(runner().Run(task::Context(), step(3, "echo $UNSET_THING\n"), {}, {}).ExitCode, 1);
  EXPECT_EQ(runner().Run(task::Context(), step(4, "false | true\necho never\n"), {}, {}).ExitCode, 1);
  EXPECT_FALSE(out.overlapped);
}

TEST_F(Steps, TheEnvironmentIsTheBaseUnderTheBuildsWithPwdLast) {
  Runner r = runner();
  const auto env = r.environment({{"LANG", "en_US.UTF-8"}, {"A_FIRST", "1"}, {"PWD", "/elsewhere"}});
  const std::vector<std::string> want{"A_FIRST=1",
                                      "HOME=/root",
                                      "LANG=en_US.UTF-8",
                                      "LOGNAME=root",
                                      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                      "PWD=" + root_.path(),
                                      "SHELL=/bin/bash",
                                      "USER=root"};
  EXPECT_EQ(env, want);
  EXPECT_EQ(Runner{}.environment({}).at(4), "PWD=/root");

  Captured out;
  auto res = r.Run(task::Context(), step(1, "echo \"$PWD|$(pwd)|$FOO|$HOME\"\n"), {{"FOO", "bar"}}, out.output());
  EXPECT_EQ(res.ExitCode, 0);
  EXPECT_EQ(out.stdoutText, root_.path() + "|" + root_.path() + "|bar|/root\n");
}

TEST_F(Steps, ATimeoutKillsTheGroupAndSaysSo) {
  Captured out;
  const auto started = std::chrono::steady_clock::now();
  auto r = runner().Run(task::Context(), step(5, "echo started\nsleep 30\n", 300), {}, out.output());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(r.ExitCode, Killed);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_GE(r.Duration, 300ms);
  EXPECT_EQ(out.stdoutText, "started\n");
  EXPECT_EQ(out.stderrText, "nimbar-guest: step 5 timed out after 300 ms; its process group was killed\n");
  EXPECT_TRUE(scriptsGone());
}

// Whether the process is gone (or a zombie nobody has collected yet).
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

TEST_F(Steps, ABackgroundProcessHoldingThePipeIsKilledAndDoesNotHoldTheStep) {
  Captured out;
  const std::string pidFile = root_ / "bg.pid";
  const auto started = std::chrono::steady_clock::now();
  auto r = runner().Run(task::Context(), step(6, "sleep 30 &\necho $! > " + pidFile + "\necho done\n"), {},
                        out.output());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * 300ms + 2s);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(out.stdoutText, "done\n");
  std::ifstream in(pidFile);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ended(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(ended(pid));
}

TEST_F(Steps, APipeHeldOutsideTheGroupCostsAtMostTwoGracePeriods) {
  // setsid takes the holder out of the step's group, so only the grace periods end the wait.
  Captured out;
  const std::string pidFile = root_ / "escaped.pid";
  const auto started = std::chrono::steady_clock::now();
  auto r = runner().Run(task::Context(),
                        step(7, "setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 30' &\nwhile [ ! -s " + pidFile +
                                    " ]; do :; done\necho done\n"),
                        {}, out.output());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * 300ms + 2s);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(out.stdoutText, "done\n");
  std::ifstream in(pidFile);
  pid_t pid = 0;
  in >> pid;
  if (pid > 0) ::kill(pid, SIGKILL);
}

TEST_F(Steps, CancellationStopsTheStepAndNothingIsPassedOnAfterwards) {
  task::Context ctx;
  std::mutex mu;
  std::string seen;
  bool afterReturn = false;
  bool returned = false;
  Output out = [&](std::string_view stream, std::string_view chunk) {
    std::lock_guard lock(mu);
    if (returned) afterReturn = true;
    seen += std::string(stream) + ":" + std::string(chunk);
    if (chunk.find("ready") != std::string_view::npos) ctx.stop();
  };
  auto r = runner().Run(ctx, step(8, "echo ready\nwhile true; do sleep 0.01; done\n"), {}, out);
  {
    std::lock_guard lock(mu);
    returned = true;
  }
  EXPECT_EQ(r.ExitCode, Killed);
  EXPECT_TRUE(r.Cancelled);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(seen, "stdout:ready\nstderr:nimbar-guest: step 8 was stopped; its process group was killed\n");
  EXPECT_FALSE(afterReturn);
  EXPECT_TRUE(scriptsGone());
}

TEST_F(Steps, AStepThatCannotStartSaysWhyWithCode127) {
  Captured noShell;
  Runner r = runner();
  r.Shell = root_ / "no-such-shell";
  auto res = r.Run(task::Context(), step(9, "true\n"), {}, noShell.output());
  EXPECT_EQ(res.ExitCode, CannotStart);
  EXPECT_EQ(noShell.stderrText,
            "nimbar-guest: step 9 could not start: fork/exec " + r.Shell + ": no such file or directory\n");
  EXPECT_TRUE(scriptsGone());

  Captured noFolder;
  root_.write("file", "x");
  r = runner();
  r.ScriptDir = root_ / "file/steps";
  res = r.Run(task::Context(), step(10, "true\n"), {}, noFolder.output());
  EXPECT_EQ(res.ExitCode, CannotStart);
  EXPECT_TRUE(noFolder.stderrText.starts_with("nimbar-guest: step 10 could not start: ")) << noFolder.stderrText;
}

TEST_F(Steps, OutputIsPassedOnInOrderAsItComes) {
  Captured out;
  auto r = runner().Run(task::Context(), step(11, "head -c 1000000 /dev/zero | tr '\\0' 'x'\necho\n"), {}, out.output());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(out.stdoutText, std::string(1'000'000, 'x') + "\n");
  EXPECT_FALSE(out.overlapped);
}

}  // namespace
}  // namespace nimbar::guest::provision

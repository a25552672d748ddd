#include "platform/process/live_sign_in_host.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::platform::test {
namespace {

using namespace std::chrono_literals;
using Clock = SignInHostProcess::Clock;

std::shared_ptr<SignInHostProcess> startSh(const std::string& script, std::int64_t columns = 80,
                                           std::int64_t rows = 24, SignInProcessOptions options = {}) {
  LiveSignInHostCommand command({{"PATH", "/usr/bin:/bin"}, {"SECRET_KEY", "k"}}, "/tmp", options);
  return command.start({"sh", "-c", script}, columns, rows);
}

// Everything the command prints until the stream ends (or the deadline passes).
std::string readAll(SignInHostProcess& p, Clock::duration limit = 10s) {
  const auto deadline = Clock::now() + limit;
  std::string out;
  while (auto chunk = p.nextOutput(deadline)) out += chunk->exposeText();
  return out;
}

// Reads until `marker` shows up.
bool waitFor(SignInHostProcess& p, std::string_view marker, std::string& seen) {
  const auto deadline = Clock::now() + 10s;
  while (seen.find(marker) == std::string::npos) {
    auto chunk = p.nextOutput(deadline);
    if (!chunk) return false;
    seen += chunk->exposeText();
  }
  return true;
}

std::int32_t exitOf(SignInHostProcess& p) { return p.waitForExit(Clock::now() + 10s).value_or(-1); }

TEST(LiveSignInHostProcess, ExitCodes) {
  const struct {
    std::string script;
    std::int32_t code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", 137}, {"kill -TERM $$", 143}};
  for (const auto& c : cases) {
    auto p = startSh(c.script);
    EXPECT_EQ(exitOf(*p), c.code) << c.script;
    readAll(*p);
    EXPECT_TRUE(p->outputEnded()) << c.script;
  }
}

TEST(LiveSignInHostProcess, OutputEndsAfterExitAndCodeStays) {
  auto p = startSh("printf 'hello\\n'; exit 5");
  EXPECT_EQ(readAll(*p), "hello\r\n");
  EXPECT_TRUE(p->outputEnded());
  EXPECT_EQ(exitOf(*p), 5);
  EXPECT_EQ(exitOf(*p), 5);
}

TEST(LiveSignInHostProcess, RunsWithTheCuratedEnvironmentOnAControllingTerminal) {
  auto p = startSh("env; exec 3</dev/tty && echo has-tty; stty size");
  const auto out = readAll(*p);
  EXPECT_NE(out.find("TERM=xterm-256color"), std::string::npos) << out;
  EXPECT_NE(out.find("HOME=/tmp"), std::string::npos) << out;
  EXPECT_EQ(out.find("SECRET_KEY"), std::string::npos) << out;
  EXPECT_NE(out.find("has-tty"), std::string::npos) << out;
  EXPECT_NE(out.find("24 80"), std::string::npos) << out;
  EXPECT_EQ(exitOf(*p), 0);
}

TEST(LiveSignInHostProcess, InputAndResizeReachTheCommand) {
  auto p = startSh("stty -echo; echo ready; read line; echo got:$line; stty size", 70000, -1);
  std::string seen;
  ASSERT_TRUE(waitFor(*p, "ready", seen));
  p->resize(132, 40);
  const std::string input = "abc\n";
  p->send(std::as_bytes(std::span(input)));
  seen += readAll(*p);
  EXPECT_NE(seen.find("got:abc"), std::string::npos) << seen;
  EXPECT_NE(seen.find("40 132"), std::string::npos) << seen;
  EXPECT_EQ(exitOf(*p), 0);
}

TEST(LiveSignInHostProcess, StartClampsTheWindow) {
  auto p = startSh("stty size", 70000, -1);
  EXPECT_NE(readAll(*p).find("0 65535"), std::string::npos);
  exitOf(*p);
}

TEST(LiveSignInHostProcess, RefusesBadCommandLinesBeforeAnyTerminal) {
  LiveSignInHostCommand command({}, "/tmp");
  for (const auto& argv : std::vector<std::vector<std::string>>{{}, {"/bin/sh"}, {"-x"}, {"A=1"}, {""}}) {
    try {
      command.start(argv, 80, 24);
      ADD_FAILURE() << "started";
    } catch (const NimbarError& e) {
      EXPECT_EQ(e.code(), NimbarError::Code::configInvalid);
      EXPECT_EQ(e.message(), "The sign-in command is not valid.");
    }
  }
}

TEST(LiveSignInHostProcess, MissingProgramShowsAsAnExitCode) {
  auto p = LiveSignInHostCommand({{"PATH", "/nonexistent"}}, "/tmp").start({"no-such-sign-in-program"}, 80, 24);
  readAll(*p);
  EXPECT_EQ(exitOf(*p), 127);
}

TEST(LiveSignInHostProcess, ConcurrentWaitersAllGetTheCode) {
  auto p = startSh("stty -echo; echo ready; read x; exit 4");
  std::string seen;
  ASSERT_TRUE(waitFor(*p, "ready", seen));
  std::atomic<int> waiting{0};
  std::vector<std::int32_t> codes(3, -1);
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&, i] {
      ++waiting;
      codes[static_cast<std::size_t>(i)] = exitOf(*p);
    });
  while (waiting < 3) std::this_thread::yield();
  EXPECT_FALSE(p->waitForExit(Clock::now()).has_value());
  const std::string input = "go\n";
  p->send(std::as_bytes(std::span(input)));
  waiters.clear();
  EXPECT_EQ(codes, (std::vector<std::int32_t>{4, 4, 4}));
  EXPECT_EQ(p->waitForExit(Clock::now()), 4);
}

TEST(LiveSignInHostProcess, TerminateSendsSigtermAndEndsTheStream) {
  auto p = startSh("echo ready; exec sleep 30");
  std::string seen;
  ASSERT_TRUE(waitFor(*p, "ready", seen));
  p->terminate();
  const std::string input = "ignored\n";
  p->send(std::as_bytes(std::span(input)));  // no effect once closing
  p->resize(10, 10);
  readAll(*p, 5s);
  EXPECT_TRUE(p->outputEnded());
  EXPECT_EQ(exitOf(*p), 143);
  p->terminate();  // after the exit: no signal, no harm
}

TEST(LiveSignInHostProcess, ACommandIgnoringSigtermIsKilledAfterTheGrace) {
  auto p = startSh("trap '' TERM HUP; echo ready; while :; do sleep 1; done", 80, 24,
                   SignInProcessOptions{.terminateGrace = 100ms});
  std::string seen;
  ASSERT_TRUE(waitFor(*p, "ready", seen));
  p->terminate();
  EXPECT_EQ(exitOf(*p), 137);
  readAll(*p, 5s);
  EXPECT_TRUE(p->outputEnded());
}

TEST(LiveSignInHostProcess, BoundedBufferHoldsTheCommandBackWithoutLosingOutput) {
  auto p = startSh("i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; i=$((i+1)); done",
                   80, 24, SignInProcessOptions{.maxBufferedBytes = 4096});
  const auto out = readAll(*p, 20s);
  EXPECT_EQ(out.size(), 2000u * 42u);
  EXPECT_EQ(exitOf(*p), 0);
}

// A child spawned by anyone else while sign-ins start must not inherit either side of their
// terminals: it could read the token, or keep the terminal open after the sign-in has gone.
TEST(LiveSignInHostProcess, TerminalDoesNotLeakIntoOtherChildren) {
  std::atomic<bool> stop{false};
  std::jthread starter([&] {
    while (!stop) {
      auto p = startSh("exit 0");
      readAll(*p);
      exitOf(*p);
    }
  });
  std::string leaked;
  for (int round = 0; round < 40 && leaked.empty(); ++round) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    const char* script = "for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && readlink \"$f\"; done; true";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out.find("ptmx") != std::string::npos || out.find("/dev/pts/") != std::string::npos) leaked = out;
  }
  stop = true;
  EXPECT_EQ(leaked, "");
}

}  // namespace
}  // namespace nimbar::platform::test

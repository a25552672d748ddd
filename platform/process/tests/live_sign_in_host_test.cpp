#include "platform/process/live_sign_in_host.h"
#include "platform/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "kit/foundation/nimbar_error.h"
#include "kit/io/unique_fd.h"
#include "kit/log/capturing_sink.h"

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

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::size_t sendText(SignInHostProcess& p, std::string_view text) { return p.send(std::as_bytes(std::span(text))); }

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
  EXPECT_EQ(sendText(*p, "ignored\n"), 0u);  // no effect once closing, and the caller is told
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

TEST(LiveSignInHostProcess, SendToACommandNotReadingReportsTheShortWriteWithinItsStallLimit) {
  auto p = startSh("stty raw -echo; echo ready; exec sleep 30", 80, 24,
                   SignInProcessOptions{.sendStallLimit = 200ms});
  std::string seen;
  ASSERT_TRUE(waitFor(*p, "ready", seen));
  log::ScopedCapture logged;
  const std::string input(1 << 20, 'x');
  const auto started = Clock::now();
  const std::size_t written = sendText(*p, input);
  const auto took = Clock::now() - started;
  EXPECT_LT(written, input.size());
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  const auto records = logged.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Sign-in input was not all sent");
  EXPECT_EQ(records[0].fields, (std::vector<log::Field>{{"written", std::to_string(written)},
                                                         {"requested", std::to_string(input.size())},
                                                         {"reason", "the command took no input"}}));
  // The reader went on meanwhile: the command still gets terminated promptly.
  p->terminate();
  EXPECT_EQ(exitOf(*p), 143);
}

TEST(LiveSignInHostProcess, ConcurrentSendsNeverInterleave) {
  constexpr std::size_t kEach = 16 * 1024;
  constexpr std::size_t kSenders = 4;
  auto p = startSh("stty raw -echo; echo ready; exec head -c " + std::to_string(kEach * kSenders), 80, 24,
                   SignInProcessOptions{.sendStallLimit = 10s});
  std::string seen;
  ASSERT_TRUE(waitFor(*p, "ready\n", seen));
  std::string echoed = seen.substr(seen.find("ready\n") + 6);
  std::vector<std::size_t> written(kSenders);
  {
    std::vector<std::jthread> senders;
    for (std::size_t i = 0; i < kSenders; ++i)
      senders.emplace_back([&, i] { written[i] = sendText(*p, std::string(kEach, static_cast<char>('a' + i))); });
  }
  EXPECT_EQ(written, std::vector<std::size_t>(kSenders, kEach));
  echoed += readAll(*p);
  ASSERT_EQ(echoed.size(), kEach * kSenders);
  // Each sender's bytes arrive as one unbroken run.
  std::string runs;
  for (std::size_t i = 0; i < echoed.size(); i += kEach) {
    const std::string_view block(echoed.data() + i, kEach);
    EXPECT_EQ(std::count(block.begin(), block.end(), block.front()), static_cast<std::ptrdiff_t>(kEach));
    runs += block.front();
  }
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, "abcd");
  EXPECT_EQ(exitOf(*p), 0);
}

// A caller that drops its handle without terminate() must not leave the command or the threads
// behind: neither could be reached again.
TEST(LiveSignInHostProcess, DroppingTheLastHandleStopsAndReapsTheCommandAndJoinsItsThreads) {
  const struct {
    std::string script;
    SignInProcessOptions options;
  } cases[] = {{"echo ready; exec sleep 30", {}},
               {"trap '' TERM HUP; echo ready; while :; do sleep 1; done", {.terminateGrace = 100ms}}};
  // The process's one fork thread for children that die with it lives on: started first, so
  // the counts below see only the sign-in's own threads.
  SpawnRequest warmUp;
  warmUp.program = "/bin/true";
  warmUp.arguments = {"true"};
  warmUp.killWithParent = true;
  EXPECT_EQ(spawnProcess(warmUp).wait(), 0);
  for (const auto& c : cases) {
    const std::size_t threadsBefore = threadCount();
    UniqueFd watch;
    {
      auto p = LiveSignInHostProcess::start({"env", "sh", "-c", c.script}, {{"PATH", "/usr/bin:/bin"}}, 80, 24,
                                            c.options);
      std::string seen;
      ASSERT_TRUE(waitFor(*p, "ready", seen)) << c.script;
      EXPECT_EQ(threadCount(), threadsBefore + 2) << c.script;
      watch = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, p->pid(), 0U)));
      ASSERT_TRUE(watch) << c.script;
    }
    EXPECT_EQ(threadCount(), threadsBefore) << c.script;
    // A collected process takes no signal at all (a zombie still would).
    EXPECT_EQ(::syscall(SYS_pidfd_send_signal, watch.get(), 0, nullptr, 0U), -1) << c.script;
    EXPECT_EQ(errno, ESRCH) << c.script;
  }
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

#include "platform/process/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "kit/io/unique_fd.h"

namespace nimbar::platform::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = ChildProcess::Clock;

std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return "?";
}

std::set<int> openDescriptors(pid_t pid) {
  std::set<int> out;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    out.insert(std::stoi(e.path().filename().string()));
  return out;
}

std::string linkOf(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Children of every thread of this process: what a leaked or uncollected child would show up in.
std::set<pid_t> ourChildren() {
  std::set<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t pid = 0;
    while (in >> pid) out.insert(pid);
  }
  return out;
}

SpawnRequest run(std::string program, std::vector<std::string> arguments) {
  SpawnRequest request;
  request.program = std::move(program);
  request.arguments = std::move(arguments);
  return request;
}

template <typename Change>
SpawnRequest run(std::string program, std::vector<std::string> arguments, Change change) {
  SpawnRequest request = run(std::move(program), std::move(arguments));
  change(request);
  return request;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
};

// The test thread blocks and ignores signals the way the daemon does, and holds a lock on a
// descriptor that was (wrongly) opened without O_CLOEXEC; none of it may reach a child.
class DirtyParent {
 public:
  DirtyParent() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ignore, &oldUsr2_);
    lockPath_ = fs::temp_directory_path() / ("spawn-lock-" + std::to_string(::getpid()));
    lock_.reset(::open(lockPath_.c_str(), O_RDWR | O_CREAT, 0600));  // no O_CLOEXEC, on purpose
    EXPECT_TRUE(lock_.valid());
    EXPECT_EQ(::flock(lock_.get(), LOCK_EX | LOCK_NB), 0);
  }
  ~DirtyParent() {
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    ::sigaction(SIGUSR2, &oldUsr2_, nullptr);
    fs::remove(lockPath_);
  }
  // True when the lock can be taken anew once our own descriptor is gone.
  bool lockIsFreeAfterClose() {
    lock_.reset();
    UniqueFd again(::open(lockPath_.c_str(), O_RDWR | O_CLOEXEC));
    return again && ::flock(again.get(), LOCK_EX | LOCK_NB) == 0;
  }

 private:
  sigset_t oldMask_{};
  struct sigaction oldUsr2_ {};
  fs::path lockPath_;
  UniqueFd lock_;
};

TEST(Spawn, ChildStartsCleanWithOnlyTheHandedDescriptors) {
  for (const bool killWithParent : {false, true}) {
    SCOPED_TRACE(killWithParent ? "forked by the long-lived thread" : "forked by the caller");
    DirtyParent parent;
    Pipe a;
    Pipe b;
    SpawnRequest request;
    request.program = "/bin/sleep";
    request.arguments = {"sleep", "30"};
    request.killWithParent = killWithParent;
    // Crossed over: each number is also the other's source.
    request.descriptors = {{a.write.get(), b.write.get()}, {b.write.get(), a.write.get()}};
    ChildProcess child = spawnProcess(request);
    const pid_t pid = child.pid();

    EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
    EXPECT_EQ(statusField(pid, "SigIgn"), "0000000000000000");
    // The program's own start (its loader opening libraries) holds descriptors for a moment:
    // look once it sleeps.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (statusField(pid, "State").rfind("S", 0) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(openDescriptors(pid), (std::set<int>{0, 1, 2, a.write.get(), b.write.get()}));
    EXPECT_EQ(linkOf(pid, b.write.get()), linkOf(::getpid(), a.write.get()));
    EXPECT_EQ(linkOf(pid, a.write.get()), linkOf(::getpid(), b.write.get()));
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(linkOf(pid, fd), "/dev/null");
    EXPECT_TRUE(parent.lockIsFreeAfterClose());

    // The parent's blocked SIGTERM does not hold the child.
    EXPECT_TRUE(child.signal(SIGTERM));
    EXPECT_EQ(child.waitUntil(Clock::now() + 10s), 128 + SIGTERM);
    EXPECT_FALSE(child.signal(SIGTERM));
  }
  EXPECT_TRUE(ourChildren().empty());
}

TEST(Spawn, WorkingFolderEnvironmentAndExitCodes) {
  Pipe out;
  SpawnRequest request;
  request.program = "/bin/sh";
  request.arguments = {"sh", "-c", "printf '%s %s' \"$(pwd)\" \"$ONLY\"; exit 3"};
  request.environment = std::map<std::string, std::string>{{"ONLY", "this"}};
  request.workingDirectory = "/usr";
  request.descriptors = {{out.write.get(), 1}};
  ChildProcess child = spawnProcess(request);
  out.write.reset();
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out.read.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(text, "/usr this");
  EXPECT_EQ(child.wait(), 3);
  EXPECT_EQ(child.wait(), 3);
  EXPECT_EQ(child.exitCode(), 3);
}

TEST(Spawn, WaitDeadlineAndDropKillsAndCollects) {
  {
    ChildProcess child = spawnProcess(run("/bin/sleep", {"sleep", "30"}));
    EXPECT_EQ(child.waitUntil(Clock::now() + 20ms), std::nullopt);
    EXPECT_EQ(ourChildren(), std::set<pid_t>{child.pid()});
    ChildProcess moved = std::move(child);
    EXPECT_FALSE(child.valid());
  }
  EXPECT_TRUE(ourChildren().empty());
}

TEST(Spawn, RefusedRequestsAndFailedExecLeaveNoChild) {
  const int open = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd held(open);
  const struct {
    const char* name;
    SpawnRequest request;
    int error;
  } cases[] = {
      {"relative program", run("sleep", {"sleep"}), EINVAL},
      {"no arguments", run("/bin/sleep", {}), EINVAL},
      {"missing program", run("/nonexistent/program", {"x"}), ENOENT},
      {"not executable", run("/etc/passwd", {"x"}), EACCES},
      {"missing folder", run("/bin/true", {"true"}, [](auto& r) { r.workingDirectory = "/nonexistent"; }), ENOENT},
      {"closed descriptor", run("/bin/true", {"true"}, [](auto& r) { r.descriptors = {{9999, 3}}; }), EBADF},
      {"one number twice", run("/bin/true", {"true"}, [&](auto& r) { r.descriptors = {{open, 3}, {open, 3}}; }),
       EINVAL},
      {"terminal without a session",
       run("/bin/true", {"true"}, [](auto& r) { r.controllingTerminal = "/dev/tty"; }), EINVAL},
      {"NUL in an argument", run("/bin/true", {std::string("a\0b", 3)}), EINVAL},
  };
  for (const auto& c : cases) {
    try {
      spawnProcess(c.request);
      ADD_FAILURE() << c.name << ": started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error) << c.name << ": " << e.what();
    }
  }
  EXPECT_TRUE(ourChildren().empty());
}

// Starts spawn_parent, which starts `sleep` as its own child; returns the sleep's pid.
struct ParentAndChild {
  ChildProcess parent;
  UniqueFd childPidfd;
  Pipe input;  // held open so the parent waits

  explicit ParentAndChild(const char* mode) {
    Pipe output;
    parent = spawnProcess(run(SPAWN_PARENT, {"spawn_parent", mode, "/bin/sleep", "30"}, [&](auto& r) {
      r.descriptors = {{input.read.get(), 0}, {output.write.get(), 1}};
    }));
    output.write.reset();
    input.read.reset();
    std::string line;
    char c = 0;
    while (::read(output.read.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    childPidfd.reset(pidfdOpen(static_cast<pid_t>(std::stol(line))));
    EXPECT_TRUE(childPidfd.valid());
  }
  bool childEndsWithin(std::chrono::milliseconds limit) const {
    pollfd fd{childPidfd.get(), POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(limit.count())) == 1;
  }
};

TEST(Spawn, ParentDeathKillsTheChildOnlyWhenAsked) {
  ParentAndChild dying("die");
  EXPECT_FALSE(dying.childEndsWithin(0ms));
  EXPECT_TRUE(dying.parent.signal(SIGKILL));
  EXPECT_EQ(dying.parent.waitUntil(Clock::now() + 10s), 128 + SIGKILL);
  EXPECT_TRUE(dying.childEndsWithin(10s));

  ParentAndChild staying("keep");
  EXPECT_TRUE(staying.parent.signal(SIGKILL));
  EXPECT_EQ(staying.parent.waitUntil(Clock::now() + 10s), 128 + SIGKILL);
  // The parent's death was handled before it could be collected: no signal is on its way.
  EXPECT_FALSE(staying.childEndsWithin(50ms));
  EXPECT_EQ(pidfdSendSignal(staying.childPidfd.get(), SIGKILL), 0);
  EXPECT_TRUE(staying.childEndsWithin(10s));
}

}  // namespace
}  // namespace nimbar::platform::test

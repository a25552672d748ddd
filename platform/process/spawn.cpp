#include "platform/process/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace nimbar::platform {

int pidfdOpen(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

int pidfdSendSignal(int pidfd, int signal) noexcept {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

namespace {

// What the child reports through its error pipe when a step before execve fails.
enum class Step : int { session, descriptors, terminal, devNull, closing, folder, exec };

constexpr std::string_view stepText(Step step) {
  switch (step) {
    case Step::session: return "could not start a new session for the child";
    case Step::descriptors: return "could not hand descriptors to the child";
    case Step::terminal: return "could not open the child's terminal";
    case Step::devNull: return "could not open /dev/null for the child";
    case Step::closing: return "could not close the child's other descriptors";
    case Step::folder: return "could not change to the child's working folder";
    case Step::exec: return "could not execute the program";
  }
  return "could not start the program";
}

struct ChildFailure {
  Step step;
  int error;
};

[[noreturn]] void fail(int error, std::string_view what) {
  throw std::system_error(error, std::generic_category(), std::string(what));
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Everything the child needs, prepared before fork: between fork and exec the child may only make
// async-signal-safe calls, so it allocates nothing.
struct ChildPlan {
  std::string program;
  std::vector<std::string> argStorage;
  std::vector<std::string> envStorage;
  std::vector<char*> argv;
  std::vector<char*> envp;  // empty: the parent's environ
  std::vector<int> sources;
  std::vector<int> targets;
  std::vector<int> moved;  // the child's working copies of `sources`, above every target
  std::vector<int> keep;   // sorted: 0, 1, 2 and every target
  int base = 3;            // first number above every kept one
  bool newSession = false;
  std::string terminal;
  bool hasTerminal = false;
  std::string folder;
  bool hasFolder = false;
  bool killWithParent = false;
  pid_t parent = -1;
};

ChildPlan makePlan(const SpawnRequest& request) {
  ChildPlan plan;
  if (request.program.empty() || request.program.front() != '/' || hasNul(request.program))
    fail(EINVAL, "the program must be an absolute path");
  if (request.arguments.empty()) fail(EINVAL, "the argument vector is empty");
  if (request.controllingTerminal && !request.newSession)
    fail(EINVAL, "a controlling terminal needs a new session");
  plan.program = request.program;
  for (const auto& a : request.arguments) {
    if (hasNul(a)) fail(EINVAL, "an argument holds a NUL byte");
    plan.argStorage.push_back(a);
  }
  for (auto& s : plan.argStorage) plan.argv.push_back(s.data());
  plan.argv.push_back(nullptr);
  if (request.environment) {
    for (const auto& [name, value] : *request.environment) {
      if (name.empty() || hasNul(name) || name.find('=') != std::string::npos || hasNul(value))
        fail(EINVAL, "an environment entry is malformed");
      plan.envStorage.push_back(name + "=" + value);
    }
    for (auto& s : plan.envStorage) plan.envp.push_back(s.data());
    plan.envp.push_back(nullptr);
  }
  plan.keep = {0, 1, 2};
  for (const auto& d : request.descriptors) {
    if (d.child < 0 || d.parent < 0 || ::fcntl(d.parent, F_GETFD) < 0) fail(EBADF, "a handed descriptor is not open");
    if (std::find(plan.targets.begin(), plan.targets.end(), d.child) != plan.targets.end())
      fail(EINVAL, "two descriptors are handed at one number");
    if (request.controllingTerminal && d.child <= 2) fail(EINVAL, "the terminal takes descriptors 0 to 2");
    plan.sources.push_back(d.parent);
    plan.targets.push_back(d.child);
    if (d.child > 2) plan.keep.push_back(d.child);
  }
  std::sort(plan.keep.begin(), plan.keep.end());
  plan.base = plan.keep.back() + 1;
  plan.moved.assign(plan.sources.size(), -1);
  plan.newSession = request.newSession;
  if (request.controllingTerminal) {
    if (hasNul(*request.controllingTerminal)) fail(EINVAL, "the terminal path holds a NUL byte");
    plan.terminal = *request.controllingTerminal;
    plan.hasTerminal = true;
  }
  if (request.workingDirectory) {
    if (hasNul(*request.workingDirectory)) fail(EINVAL, "the working folder holds a NUL byte");
    plan.folder = *request.workingDirectory;
    plan.hasFolder = true;
  }
  plan.killWithParent = request.killWithParent;
  plan.parent = ::getpid();
  return plan;
}

int closeRange(unsigned first, unsigned last) {
  return static_cast<int>(::syscall(SYS_close_range, first, last, 0U));
}

// The child between fork and execve: async-signal-safe calls only, no allocation.
[[noreturn]] void runChild(ChildPlan& plan, int errorPipe) noexcept {
  if (plan.killWithParent) {
    // The parent may have died before the signal was armed: then nobody would send it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) ::_exit(127);
  }
  // Above every number the child keeps, so no dup2 below overwrites it; closed by execve.
  const int report = ::fcntl(errorPipe, F_DUPFD_CLOEXEC, plan.base);
  auto failed = [report](Step step) {
    const ChildFailure failure{step, errno};
    if (report >= 0) {
      [[maybe_unused]] const auto n = ::write(report, &failure, sizeof failure);
    }
    ::_exit(127);
  };

  // Handled signals return to default at execve anyway; ignored ones would not.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    ::sigaction(s, &byDefault, nullptr);  // the C library's reserved signals refuse: nothing to reset
  }

  if (plan.newSession && ::setsid() < 0) failed(Step::session);

  // Sources first move above every target, so handing 4 -> 3 and 3 -> 4 cannot clobber one.
  for (std::size_t i = 0; i < plan.sources.size(); ++i) {
    plan.moved[i] = ::fcntl(plan.sources[i], F_DUPFD_CLOEXEC, plan.base);
    if (plan.moved[i] < 0) failed(Step::descriptors);
  }
  for (std::size_t i = 0; i < plan.sources.size(); ++i) {
    if (::dup2(plan.moved[i], plan.targets[i]) < 0) failed(Step::descriptors);  // clears FD_CLOEXEC
  }

  if (plan.hasTerminal) {
    // A session leader without a terminal that opens one without O_NOCTTY takes it as its own.
    const int terminal = ::open(plan.terminal.c_str(), O_RDWR);
    if (terminal < 0) failed(Step::terminal);
    for (int fd = 0; fd <= 2; ++fd) {
      if (terminal != fd && ::dup2(terminal, fd) < 0) failed(Step::terminal);
    }
  } else {
    bool needNull = false;
    for (int fd = 0; fd <= 2; ++fd) {
      needNull = needNull || std::find(plan.targets.begin(), plan.targets.end(), fd) == plan.targets.end();
    }
    if (needNull) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0) failed(Step::devNull);
      for (int fd = 0; fd <= 2; ++fd) {
        if (std::find(plan.targets.begin(), plan.targets.end(), fd) != plan.targets.end()) continue;
        if (null != fd && ::dup2(null, fd) < 0) failed(Step::devNull);
      }
    }
  }

  // Close every number but the kept ones and the error report.
  int previous = -1;
  for (const int kept : plan.keep) {
    if (kept > previous + 1 && closeRange(static_cast<unsigned>(previous + 1), static_cast<unsigned>(kept - 1)) != 0)
      failed(Step::closing);
    previous = kept;
  }
  if (report > previous + 1 && closeRange(static_cast<unsigned>(previous + 1), static_cast<unsigned>(report - 1)) != 0)
    failed(Step::closing);
  if (closeRange(static_cast<unsigned>(std::max(report, previous) + 1), ~0U) != 0) failed(Step::closing);

  if (plan.hasFolder && ::chdir(plan.folder.c_str()) != 0) failed(Step::folder);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.empty() ? environ : plan.envp.data());
  failed(Step::exec);
  ::_exit(127);  // not reached
}

void collect(pid_t pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

ChildProcess forkAndExec(ChildPlan& plan) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail(errno, "could not make the child's error pipe");
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) fail(errno, "could not fork");
  if (pid == 0) runChild(plan, writeEnd.get());
  writeEnd.reset();

  // Until it is collected, the pid names this child alone.
  UniqueFd pidfd(pidfdOpen(pid));
  const int pidfdError = errno;
  ChildFailure failure{};
  ssize_t n = 0;
  do {
    n = ::read(readEnd.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    collect(pid);
    fail(failure.error, stepText(failure.step));
  }
  if (n != 0) {
    // The report was cut short: the child's state is unknown, so it goes.
    ::kill(pid, SIGKILL);
    collect(pid);
    fail(EIO, "the child's start could not be confirmed");
  }
  if (!pidfd) {
    ::kill(pid, SIGKILL);
    collect(pid);
    fail(pidfdError, "could not open a pidfd for the child");
  }
  return ChildProcess(pid, std::move(pidfd));
}

// Forks the children that die with this process. It lives as long as the process (it is never
// stopped), because the parent-death signal follows the forking thread, not the process.
class ForkThread {
 public:
  static ForkThread& instance() {
    static std::mutex guard;
    static ForkThread* current = nullptr;
    std::lock_guard lock(guard);
    // A forked copy of this process has no such thread: it makes its own.
    if (current == nullptr || current->owner_ != ::getpid()) current = new ForkThread;  // kept to the end
    return *current;
  }

  ChildProcess run(ChildPlan& plan) {
    std::packaged_task<ChildProcess()> task([&plan] { return forkAndExec(plan); });
    auto result = task.get_future();
    {
      std::lock_guard lock(lock_);
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  ForkThread() : owner_(::getpid()) {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    // Signals go to the process's other threads; the children clear the inherited mask.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::packaged_task<ChildProcess()> job;
      {
        std::unique_lock lock(lock_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const pid_t owner_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<ChildProcess()>> jobs_;
};

std::int32_t exitCodeOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
  return 127;
}

}  // namespace

ChildProcess spawnProcess(const SpawnRequest& request) {
  ChildPlan plan = makePlan(request);
  if (plan.killWithParent) return ForkThread::instance().run(plan);
  return forkAndExec(plan);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      exitCode_(std::exchange(other.exitCode_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    killAndCollect();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    exitCode_ = std::exchange(other.exitCode_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { killAndCollect(); }

void ChildProcess::killAndCollect() noexcept {
  if (!pidfd_ || exitCode_) return;
  pidfdSendSignal(pidfd_.get(), SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0 && errno == EINTR) {
  }
  exitCode_ = exitCodeOf(info);
}

bool ChildProcess::signal(int signal) const noexcept {
  // Through the pidfd: once collected the kernel refuses instead of reaching a reused pid.
  return pidfd_ && pidfdSendSignal(pidfd_.get(), signal) == 0;
}

std::optional<std::int32_t> ChildProcess::waitUntil(Clock::time_point deadline) {
  if (exitCode_ || !pidfd_) return exitCode_;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fd{pidfd_.get(), POLLIN, 0};
    const int timeout = deadline == Clock::time_point::max() ? -1 : static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    const int ready = ::poll(&fd, 1, timeout);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready == 0 && left <= 0) return std::nullopt;
  }
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  exitCode_ = exitCodeOf(info);
  return exitCode_;
}

std::int32_t ChildProcess::wait() { return waitUntil(Clock::time_point::max()).value_or(127); }

}  // namespace nimbar::platform

#include "guest/linux/internal/run/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "guest/linux/internal/run/session.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
#ifndef TIOCGPTPEER
#define TIOCGPTPEER _IO('T', 0x41)
#endif

namespace nimbar::guest::run {
namespace {

using result::Error;
using result::errnoError;

// What the child reports through its pipe when it cannot run the program.
struct ChildFailure {
  int stage;
  int number;
};
enum Stage : int { kCloexec = 1, kSetup = 2 };

[[noreturn]] void childFail(int pipeFd, int stage) {
  ChildFailure f{stage, errno};
  (void)!::write(pipeFd, &f, sizeof f);
  ::_exit(127);
}

// Only async-signal-safe calls from here on: the parent may have other threads.
[[noreturn]] void child(const Spec& spec, char* const* argv, char* const* envp, const gid_t* groups, std::size_t groupCount,
                        int pipeFd) {
  sigset_t none;
  ::sigemptyset(&none);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);  // fails for KILL, STOP and the libc-reserved ones: fine
  }
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setsid() < 0) childFail(pipeFd, kSetup);
  // Copies above 2 first, so a given descriptor that already is 0, 1 or 2 is not lost to
  // another's dup2, and dup2 always clears close-on-exec on the result.
  int copies[3];
  const int given[3] = {spec.Stdin, spec.Stdout, spec.Stderr};
  for (int i = 0; i < 3; ++i) {
    copies[i] = ::fcntl(given[i], F_DUPFD_CLOEXEC, 3);
    if (copies[i] < 0) childFail(pipeFd, kSetup);
  }
  for (int i = 0; i < 3; ++i)
    if (::dup2(copies[i], i) < 0) childFail(pipeFd, kSetup);
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) childFail(pipeFd, kCloexec);
  if (spec.Setctty && ::ioctl(spec.Ctty, TIOCSCTTY, 0) != 0) childFail(pipeFd, kSetup);
  if (spec.Cred) {
    if (::setgroups(groupCount, groups) != 0) childFail(pipeFd, kSetup);
    if (::setgid(spec.Cred->GID) != 0) childFail(pipeFd, kSetup);
    if (::setuid(spec.Cred->UID) != 0) childFail(pipeFd, kSetup);
  }
  if (!spec.Dir.empty() && ::chdir(spec.Dir.c_str()) != 0) childFail(pipeFd, kSetup);
  ::execve(spec.Path.c_str(), argv, envp);
  childFail(pipeFd, kSetup);
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

bool holdsNul(const std::string& s) { return s.find('\0') != std::string::npos; }


}  // namespace

execProcess::~execProcess() {
  if (collected_ || !pidfd_) return;
  (void)Signal(SIGKILL);  // a process nobody waits for must not outlive its record
  (void)Wait();
}

result::Result<ExitStatus> execProcess::Wait() {
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0) break;
    if (errno != EINTR) return result::systemError("wait", errno);
  }
  collected_ = true;
  switch (info.si_code) {
    case CLD_EXITED: return ExitStatus{info.si_status, 0};
    case CLD_KILLED:
    case CLD_DUMPED: return ExitStatus{0, info.si_status};
    default: return ExitStatus{-1, 0};
  }
}

result::Status execProcess::WaitExited() { return run::WaitExited(pidfd_.get()); }

result::Status execProcess::Signal(int sig) {
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0) return result::systemError("signal", errno);
  return {};
}

result::Result<std::unique_ptr<Process>> ExecSpawner::Start(const Spec& spec) {
  if (spec.Path.empty() || spec.Argv.empty()) return Error("no program");
  bool nul = holdsNul(spec.Path) || holdsNul(spec.Dir);
  for (const auto& a : spec.Argv) nul = nul || holdsNul(a);
  if (spec.Env)
    for (const auto& e : *spec.Env) nul = nul || holdsNul(e);
  if (nul) return Error("fork/exec: a text holds a NUL byte");
  // Everything the child needs is built before the fork: it may not allocate.
  auto argv = pointers(spec.Argv);
  std::vector<std::string> noEnv;
  auto envp = pointers(spec.Env ? *spec.Env : noEnv);
  std::vector<gid_t> groups;
  if (spec.Cred) groups.assign(spec.Cred->Groups.begin(), spec.Cred->Groups.end());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result::systemError("pipe", errno);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) return result::systemError("fork/exec " + spec.Path, errno);
  if (pid == 0) child(spec, argv.data(), envp.data(), groups.data(), groups.size(), writeEnd.get());
  // The child is ours and not yet collected, so its pid cannot have been reused here.
  UniqueFd pidfd(openPidfd(pid));
  int pidfdErrno = errno;
  writeEnd.reset();
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(readEnd.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n != 0) {
    // The program did not start: collect the child, which has exited or is about to.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof failure)) return result::systemError("fork/exec " + spec.Path, EIO);
    if (failure.stage == kCloexec) return Error::context("mark descriptors close-on-exec", errnoError(failure.number));
    return result::systemError("fork/exec " + spec.Path, failure.number);
  }
  if (!pidfd) {
    ::kill(pid, SIGKILL);  // just started and still ours: the pid is valid
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return result::systemError("pidfd_open", pidfdErrno);
  }
  return std::unique_ptr<Process>(std::make_unique<execProcess>(pid, std::move(pidfd)));
}

result::Result<PtyPair> ptys::Open(std::uint16_t rows, std::uint16_t cols, uid_t uid, gid_t gid) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return result::systemError("open /dev/ptmx", errno);
  int unlock = 0;
  if (::ioctl(master.get(), TIOCSPTLCK, &unlock) != 0) return Error::context("unlock the pty", errnoError(errno));
  // The slave through the master itself: no path under /dev/pts that could be swapped.
  UniqueFd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return Error::context("number of the pty", errnoError(errno));
  if (::fchown(slave.get(), uid, gid) != 0) return Error::context("give the pty to the agent", errnoError(errno));
  if (::fchmod(slave.get(), 0620) != 0) return result::systemError("chmod pty", errno);
  if (auto s = Resize(master.get(), rows, cols); !s) return s.error();
  return PtyPair{std::move(master), std::move(slave)};
}

result::Status ptys::Resize(int master, std::uint16_t rows, std::uint16_t cols) {
  if (master < 0) return errnoError(EINVAL);
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) return errnoError(errno);
  return {};
}

result::Result<pid_t> ptys::Foreground(int master) {
  if (master < 0) return errnoError(EINVAL);
  pid_t group = 0;
  if (::ioctl(master, TIOCGPGRP, &group) != 0) return errnoError(errno);
  return group;
}

}  // namespace nimbar::guest::run

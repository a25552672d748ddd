#include "guest/linux/internal/provision/child.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace nimbar::guest::provision {
namespace {

struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

result::Result<Child> Child::start(const ChildSpec& spec) {
  const std::string what = "fork/exec " + spec.path;
  if (spec.path.empty() || hasNul(spec.path) || hasNul(spec.dir)) return result::systemError(what, EINVAL);
  std::vector<std::string> argv{spec.path};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  for (const auto& a : argv)
    if (hasNul(a)) return result::systemError(what, EINVAL);
  std::vector<std::string> envTexts;
  if (spec.env) {
    envTexts = *spec.env;
    for (const auto& e : envTexts)
      if (hasNul(e)) return result::systemError(what, EINVAL);
  }
  auto argvP = pointers(argv);
  auto envP = pointers(envTexts);

  SpawnAttr s;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
  ::posix_spawnattr_setflags(&s.attr, flags);
  ::posix_spawnattr_setsigmask(&s.attr, &none);
  ::posix_spawnattr_setsigdefault(&s.attr, &all);
  ::posix_spawnattr_setpgroup(&s.attr, 0);
  const int fds[3] = {spec.in, spec.out, spec.err};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) ::posix_spawn_file_actions_adddup2(&s.actions, fds[target], target);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (!spec.dir.empty()) ::posix_spawn_file_actions_addchdir_np(&s.actions, spec.dir.c_str());

  pid_t pid = 0;
  char** env = spec.env ? envP.data() : environ;
  const bool search = spec.path.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, spec.path.c_str(), &s.actions, &s.attr, argvP.data(), env)
                        : ::posix_spawn(&pid, spec.path.c_str(), &s.actions, &s.attr, argvP.data(), env);
  if (rc != 0) return result::systemError(what, rc);
  // Our own child, not yet collected: its pid cannot be reused before the pidfd is open.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result::systemError("pidfd_open", error);
  }
  return Child(pid, std::move(pidfd), spec.ownGroup);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), pidfd_(std::move(other.pidfd_)), ownGroup_(other.ownGroup_), collected_(other.collected_) {
  other.collected_ = true;
}

Child::~Child() {
  if (collected_ || !pidfd_) return;
  kill();
  (void)wait();
}

void Child::kill() const {
  if (!pidfd_) return;
  // The group first (its members outlive the shell otherwise); the pidfd keeps the shell's pid,
  // which is the group's id, from being reused while it is not collected.
  if (ownGroup_ && !collected_) ::kill(-pid_, SIGKILL);
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

result::Result<ChildExit> Child::wait() {
  if (collected_) return result::systemError("wait", ECHILD);
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0) break;
    if (errno != EINTR) return result::systemError("wait", errno);
  }
  collected_ = true;
  ChildExit exit;
  if (info.si_code == CLD_EXITED) {
    exit.code = info.si_status;
  } else {
    exit.signal = info.si_status;
  }
  return exit;
}

result::Status Child::waitEnded(const task::Context& ctx) const {
  pollfd p{pidfd_.get(), POLLIN, 0};
  for (;;) {
    auto ready = ctx.poll(std::span<pollfd>(&p, 1));
    if (!ready) return ready.error();
    if (*ready > 0) return {};
  }
}

}  // namespace nimbar::guest::provision

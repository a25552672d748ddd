#include "guest/linux/internal/run/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "guest/linux/internal/run/folder_names.h"
#include "kit/io/unique_fd.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace nimbar::guest::run {
namespace {

using result::Error;
using result::Status;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<pid_t> parsePid(std::string_view text) {
  pid_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole stat file of `pid` below `dir`; a stat line is short, so 4 KiB is plenty.
std::optional<std::string> readStat(const std::string& dir, std::string_view pid) {
  std::string path = dir + "/" + std::string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text(4096, '\0');
  std::size_t used = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used == text.size()) text.resize(text.size() * 2);
  }
  text.resize(used);
  return text;
}

}  // namespace

std::optional<pid_t> statSession(std::string_view line) {
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  int field = 0;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSpace(rest[i])) ++i;
    if (i >= rest.size()) break;
    std::size_t start = i;
    while (i < rest.size() && !isSpace(rest[i])) ++i;
    if (++field == 4) return parsePid(rest.substr(start, i - start));
  }
  return std::nullopt;
}

result::Result<std::vector<pid_t>> sessionMembers(const std::string& dir, pid_t sid) {
  auto listed = folderNames(dir);
  if (!listed) return listed.error();
  const std::vector<std::string>& names = *listed;
  std::vector<pid_t> members;
  for (const auto& name : names) {
    auto pid = parsePid(name);
    if (!pid || *pid <= 1) continue;
    auto stat = readStat(dir, name);
    if (!stat) continue;  // the process has gone since the listing
    if (statSession(*stat) == sid) members.push_back(*pid);
  }
  return members;
}

int openPidfd(pid_t pid) noexcept {
  // pidfds are always close-on-exec.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

Status signalMember(const std::string& dir, pid_t pid, pid_t sid, int sig) {
  UniqueFd handle(openPidfd(pid));
  if (!handle) {
    if (errno == ESRCH) return {};
    return result::systemError("pidfd_open", errno);
  }
  // Read after the handle is held: if the id was reused, this is the new process's session.
  auto stat = readStat(dir, std::to_string(pid));
  if (!stat || statSession(*stat) != sid) return {};
  if (::syscall(SYS_pidfd_send_signal, handle.get(), sig, nullptr, 0) != 0 && errno != ESRCH)
    return result::systemError("pidfd_send_signal", errno);
  return {};
}

Status ProcSessions::KillSession(pid_t sid) {
  if (sid < 2) return {};
  std::optional<Error> first;
  pid_t self = ::getpid();
  for (int pass = 0; pass < kKillPasses; ++pass) {
    auto members = sessionMembers(Dir, sid);
    if (!members) return members.error();
    bool any = false;
    for (pid_t pid : *members) {
      if (pid == self) continue;
      any = true;
      Status s = signalMember(Dir, pid, sid, SIGKILL);
      if (!s && !first) first = s.error();
    }
    if (!any) break;
  }
  if (first) return *first;
  return {};
}

void ProcSessions::hangUpSession(pid_t sid) const {
  if (sid < 2) return;
  auto members = sessionMembers(Dir, sid);
  if (!members) return;
  pid_t self = ::getpid();
  for (pid_t pid : *members)
    if (pid != self) (void)signalMember(Dir, pid, sid, SIGHUP);  // a hang-up is best effort
}

Status WaitExited(int pidfd) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOWAIT) == 0) return {};
    if (errno != EINTR) return result::systemError("waitid", errno);
  }
}

}  // namespace nimbar::guest::run

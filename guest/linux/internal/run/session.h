// Process sessions: the agent and every shell lead a session of their own, so whatever they leave
// behind is found by session id in the process table and signalled through a pidfd after its
// session was checked on that very handle (a reused process id is never hit).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest/linux/internal/result/error.h"

namespace nimbar::guest::run {

// The seam through which the runner ends a session's processes.
class SessionKiller {
 public:
  virtual ~SessionKiller() = default;
  virtual result::Status KillSession(pid_t sid) = 0;
};

// The live killer over the process table at `Dir`.
struct ProcSessions final : SessionKiller {
  std::string Dir = "/proc";
  // SIGKILL to every member but this process, in up to 5 passes (members forked meanwhile are
  // caught by the next pass); the first failure other than a vanished process.
  result::Status KillSession(pid_t sid) override;
  // SIGHUP to every member but this process, once; failures are dropped.
  void hangUpSession(pid_t sid) const;
};

inline constexpr int kKillPasses = 5;

// The session id of a stat line: the fourth field after the last ")" (the command name in
// parentheses may hold anything, ")" and blanks included).
std::optional<pid_t> statSession(std::string_view line);
// The processes (numbered entries above 1) of `dir` whose stat names `sid`, in entry order.
result::Result<std::vector<pid_t>> sessionMembers(const std::string& dir, pid_t sid);
// Sends `sig` to `pid` only when, read after its pidfd was opened, it still belongs to `sid`.
result::Status signalMember(const std::string& dir, pid_t pid, pid_t sid, int sig);

// A pidfd for `pid` (closed on exec), or -1 with errno.
int openPidfd(pid_t pid) noexcept;
// Waits until the process of `pidfd` has exited without collecting it, so its status can still
// be collected (and its id stays reserved) until then; EINTR repeats the wait.
result::Status WaitExited(int pidfd);

}  // namespace nimbar::guest::run

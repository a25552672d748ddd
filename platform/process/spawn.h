// The one way this system starts a child program. Whatever the parent's state, the child starts
// clean: an empty signal mask and default dispositions (the daemon blocks its stop signals and
// ignores SIGPIPE, and both would otherwise survive execve), only the descriptors handed to it
// (every other one closed, even one a careless open left without O_CLOEXEC, such as a held lock),
// and standard input, output and error on /dev/null unless handed. The parent keeps a pidfd, so
// every signal and wait names this child and never a pid that has since been reused.
//
// As an option the child is killed (SIGKILL) when its parent dies. Linux sends that signal when
// the *thread* that forked the child ends, so such children are forked by one thread that lives
// as long as the process; the child checks getppid() after setting the signal, in case the parent
// died before it was set.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/io/unique_fd.h"

namespace nimbar::platform {

struct SpawnRequest {
  // Run as given: an absolute path, no search of PATH.
  std::string program;
  // The argument vector, argv[0] included; at least one entry.
  std::vector<std::string> arguments;
  // The child's environment; absent: this process's own.
  std::optional<std::map<std::string, std::string>> environment;
  // Descriptors handed over: the parent's `parent` becomes the child's `child`. Numbers may
  // overlap in any order; the parent's descriptors are left as they are.
  struct Descriptor {
    int parent = -1;
    int child = -1;
  };
  std::vector<Descriptor> descriptors;
  // Starts a new session (setsid), so terminal signals of the parent's session do not reach it.
  bool newSession = false;
  // Opened (without O_NOCTTY) as descriptors 0, 1 and 2 after setsid, becoming the controlling
  // terminal. Needs `newSession`.
  std::optional<std::string> controllingTerminal;
  std::optional<std::string> workingDirectory;
  // SIGKILL to the child when this process dies.
  bool killWithParent = false;
};

// Sole owner of one started child: every signal and wait goes through its pidfd. Dropping an
// uncollected child kills it (SIGKILL) and collects it, so no child and no zombie outlives its
// owner. signal() may be called from another thread while one thread waits.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  ChildProcess() = default;
  ChildProcess(pid_t pid, UniqueFd pidfd) noexcept : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool valid() const noexcept { return pidfd_.valid(); }
  pid_t pid() const noexcept { return pid_; }
  // Readable once the child has ended (for poll or an Asio descriptor).
  int pidfd() const noexcept { return pidfd_.get(); }

  // False when the child was already collected or the signal could not be sent. Reads only the
  // pidfd, so it is safe while another thread waits.
  bool signal(int signal) const noexcept;
  // Collects the child when it has ended by `deadline`; its exit code (128 + the signal when a
  // signal ended it). Once collected, the same code again at once.
  std::optional<std::int32_t> waitUntil(Clock::time_point deadline);
  // Blocks until the child ends.
  std::int32_t wait();
  std::optional<std::int32_t> exitCode() const noexcept { return exitCode_; }

 private:
  void killAndCollect() noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<std::int32_t> exitCode_;
};

// Starts the request's program. Throws std::system_error naming the failed step (with the errno
// of a failed exec, for example ENOENT) and leaves no child behind.
ChildProcess spawnProcess(const SpawnRequest& request);

// pidfd calls: glibc 2.36 declares them without C linkage in C++, so the kernel is called
// directly. -1 with errno on failure.
int pidfdOpen(pid_t pid) noexcept;
int pidfdSendSignal(int pidfd, int signal) noexcept;

}  // namespace nimbar::platform

// A started system tool or step shell, held by a pidfd: posix_spawn with an empty signal mask,
// default dispositions, every descriptor above 2 closed, optionally in a process group of its
// own. A child never waited for is killed and collected when its record goes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/task/context.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::provision {

struct ChildSpec {
  std::string path;                            // looked up in PATH when it holds no slash
  std::vector<std::string> args;               // after argv[0], which is `path`
  std::optional<std::vector<std::string>> env;  // absent: the guest agent's own
  std::string dir;                             // empty: the guest agent's own
  int in = -1, out = -1, err = -1;
  bool ownGroup = false;                       // a process group whose id is the child's pid
};

// How a child ended: an exit status, or the signal that killed it.
struct ChildExit {
  int code = -1;
  int signal = 0;
};

class Child {
 public:
  static result::Result<Child> start(const ChildSpec& spec);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  int pidfd() const noexcept { return pidfd_.get(); }
  // Collects the child (it must have ended or be about to).
  result::Result<ChildExit> wait();
  // Waits until the child has ended or the context fires (then the context's error); the child is
  // not collected.
  result::Status waitEnded(const task::Context& ctx) const;
  // SIGKILL through the pidfd; to the whole group when it has its own.
  void kill() const;

 private:
  Child(pid_t pid, UniqueFd pidfd, bool ownGroup) : pid_(pid), pidfd_(std::move(pidfd)), ownGroup_(ownGroup) {}
  pid_t pid_;
  UniqueFd pidfd_;
  bool ownGroup_;
  bool collected_ = false;
};

}  // namespace nimbar::guest::provision

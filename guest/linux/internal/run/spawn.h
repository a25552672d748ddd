// Starting programs for a run (the agent, shells, the context child): a new session, optionally
// a controlling terminal, the run user's identity, an explicit environment, and no descriptor of
// the guest agent beyond the three given. Plus the pseudo-terminals those programs use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guest/linux/internal/result/error.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::run {

struct Cred {
  std::uint32_t UID = 0;
  std::uint32_t GID = 0;
  std::vector<std::uint32_t> Groups;
};

struct Spec {
  std::string Path;
  std::vector<std::string> Argv;
  std::string Dir;                               // empty: the guest agent's own
  std::optional<std::vector<std::string>> Env;   // absent: an empty environment
  int Stdin = -1;
  int Stdout = -1;
  int Stderr = -1;
  std::optional<run::Cred> Cred;                 // absent: root, like the guest agent
  bool Setctty = false;
  int Ctty = 0;
};

// Code set for an exit, Signal for a death by a signal (Code 0 then), Code -1 for neither.
struct ExitStatus {
  int Code = 0;
  int Signal = 0;
  bool operator==(const ExitStatus&) const = default;
};

class Process {
 public:
  virtual ~Process() = default;
  virtual pid_t Pid() const = 0;
  // The end state; a non-zero exit or a signal is a result, not an error.
  virtual result::Result<ExitStatus> Wait() = 0;
};

// A started program, held by a pidfd. The owner waits for it; one never waited for is killed
// and collected when the record goes, so no zombie stays behind.
class execProcess final : public Process {
 public:
  execProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ~execProcess() override;
  pid_t Pid() const override { return pid_; }
  result::Result<ExitStatus> Wait() override;
  // Until the process has exited, without collecting it (its id stays reserved).
  result::Status WaitExited();
  // A signal through the pidfd, never a bare pid that may have been reused.
  result::Status Signal(int sig);
  int pidfd() const { return pidfd_.get(); }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  bool collected_ = false;
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  virtual result::Result<std::unique_ptr<Process>> Start(const Spec& spec) = 0;
};

class ExecSpawner final : public Spawner {
 public:
  result::Result<std::unique_ptr<Process>> Start(const Spec& spec) override;
};

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};

class Terminals {
 public:
  virtual ~Terminals() = default;
  virtual result::Result<PtyPair> Open(std::uint16_t rows, std::uint16_t cols, uid_t uid, gid_t gid) = 0;
  virtual result::Status Resize(int master, std::uint16_t rows, std::uint16_t cols) = 0;
  virtual result::Result<pid_t> Foreground(int master) = 0;
};

// The live pseudo-terminals: the slave given to uid:gid with mode 0620, sized through the master.
class ptys final : public Terminals {
 public:
  result::Result<PtyPair> Open(std::uint16_t rows, std::uint16_t cols, uid_t uid, gid_t gid) override;
  result::Status Resize(int master, std::uint16_t rows, std::uint16_t cols) override;
  result::Result<pid_t> Foreground(int master) override;
};

}  // namespace nimbar::guest::run

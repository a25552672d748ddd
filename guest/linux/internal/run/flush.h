// The flush's freeze: every remaining process of the run gets SIGSTOP within a time limit, pid
// and start time together naming a process so a reused pid is never mistaken for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest/linux/internal/result/error.h"

namespace nimbar::guest::run {

inline constexpr std::chrono::seconds flushTimeLimit{2};
inline constexpr std::int64_t kMaxFrozen = 4194304;

struct ProcInfo {
  pid_t Pid = 0;
  pid_t Pgrp = 0;
  pid_t Session = 0;
  uid_t UID = 0;
  char State = 0;
  std::uint64_t Start = 0;
};

struct procStat {
  char State = 0;
  pid_t Pgrp = 0;
  pid_t Session = 0;
  std::uint64_t Start = 0;
};

// The state, group, session and start time of a stat text (the command name in parentheses may
// hold anything; the fields are read after the last ")").
std::optional<procStat> parseStat(std::string_view text);

// What the freeze needs of the system; the live one reads a process table folder.
class FlushOps {
 public:
  virtual ~FlushOps() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual result::Result<std::vector<ProcInfo>> Processes() = 0;
  virtual result::Result<std::uint64_t> StartTime(pid_t pid) = 0;
  virtual result::Status Stop(pid_t pid) = 0;
  virtual result::Status Syncfs(const std::string& path) = 0;
};

class procFlush final : public FlushOps {
 public:
  explicit procFlush(std::string dir = "/proc") : dir_(std::move(dir)) {}
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  result::Result<std::vector<ProcInfo>> Processes() override;
  result::Result<std::uint64_t> StartTime(pid_t pid) override;
  // SIGSTOP to that one process; never to pid 1 or below or to this process.
  result::Status Stop(pid_t pid) override;
  result::Status Syncfs(const std::string& path) override;
  std::optional<ProcInfo> readProc(const std::string& name);

 private:
  std::string dir_;
};

// True when a uid names a regular account whose every process belongs to the run: system
// accounts (below 1000) and nobody (65534) also run the VM's own services.
bool regularAccount(uid_t uid);

struct Frozen {
  std::int64_t stopped = 0;
  std::int64_t running = 0;
};
// Stops the run's processes (its process group or session `pgid`, or the uid of a regular
// account) in passes until a pass finds none or the time limit passes. Never pid 1 or `self`.
Frozen freeze(FlushOps& ops, pid_t pgid, uid_t uid, pid_t self, const std::function<void(const std::string&)>& log);

}  // namespace nimbar::guest::run

// A process table in memory for the flush; time moves 100 ms with every reading of the clock.
#pragma once

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "guest/linux/internal/run/flush.h"

namespace nimbar::guest::run::testing {

class FakeOps : public FlushOps {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_ += std::chrono::milliseconds(100); }
  result::Result<std::vector<ProcInfo>> Processes() override { return table; }
  result::Result<std::uint64_t> StartTime(pid_t pid) override {
    for (auto& p : table)
      if (p.Pid == pid) return p.Start + (reused.count(pid) ? 1 : 0);
    return result::systemError("stat", ESRCH);
  }
  result::Status Stop(pid_t pid) override {
    stops.push_back(pid);
    if (stuck.count(pid)) return result::systemError("stop", EPERM);
    if (gone.count(pid)) return result::systemError("stop", ESRCH);
    for (auto& p : table)
      if (p.Pid == pid) p.State = 'T';
    return {};
  }
  result::Status Syncfs(const std::string& path) override {
    synced.push_back(path);
    if (syncFails) return result::systemError("syncfs", EIO);
    return {};
  }
  std::vector<std::string> synced;
  bool syncFails = false;
  std::vector<ProcInfo> table;
  std::set<pid_t> stuck, gone, reused;
  std::vector<pid_t> stops;

 private:
  std::chrono::steady_clock::time_point now_{};
};

}  // namespace nimbar::guest::run::testing

// Puts a runner into a state with a configured run, as the configure and start messages would.
#pragma once

#include <mutex>

#include "guest/linux/internal/run/runner.h"

namespace nimbar::guest::run {

struct RunnerTestAccess {
  static void setConf(Runner& r, state st, const ConfigureRun& m, pid_t pgid = 0) {
    std::lock_guard lock(r.mu_);
    r.st_ = st;
    r.conf_ = m;
    r.pgid_ = pgid;
  }
  static void set(Runner& r, state st, pid_t pgid = 0, std::int64_t uid = 1000) {
    ConfigureRun m;
    m.mountPath = "/work/proj";
    m.guestUser = {"agent", uid, uid, "/home/agent"};
    setConf(r, st, m, pgid);
  }
  static void markRestoreFailed(Runner& r) {
    std::lock_guard lock(r.mu_);
    r.restoreFailed_ = true;
  }
  static int forwardCount(Runner& r) {
    std::lock_guard lock(r.forwards_.mu);
    return r.forwards_.count;
  }
  static bool restoreFailed(Runner& r) {
    std::lock_guard lock(r.mu_);
    return r.restoreFailed_;
  }
};

}  // namespace nimbar::guest::run

#include "guest/linux/internal/run/runner.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "guest/linux/internal/proto/bulk.h"
#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/result/format.h"
#include "kit/codec/enum_table.h"
#include "kit/vocab/agent_modes.h"

namespace nimbar::guest::run {
namespace {

using result::Error;
using result::Result;
using result::Status;

using namespace std::chrono_literals;

template <class D>
void orDefault(D& value, D fallback) {
  if (value <= D{}) value = fallback;
}

Config withDefaults(Config cfg) {
  if (!cfg.Spawner) cfg.Spawner = std::make_shared<ExecSpawner>();
  if (!cfg.Kill)
    cfg.Kill = [](pid_t pgid, int sig) -> Status {
      if (pgid < 2) return result::errnoError(ESRCH);
      if (::kill(-pgid, sig) != 0) return result::errnoError(errno);
      return {};
    };
  if (cfg.GroupFile.empty()) cfg.GroupFile = "/etc/group";
  if (!cfg.Sessions) cfg.Sessions = std::make_shared<ProcSessions>();
  if (!cfg.Flush) cfg.Flush = std::make_shared<procFlush>();
  orDefault(cfg.InputQueue, DefaultInputQueue);
  if (!cfg.Log) cfg.Log = [](const std::string&) {};
  orDefault(cfg.HeldOutput, DefaultHeldOutput);
  orDefault<Duration>(cfg.DrainWait, 3s);
  orDefault<Duration>(cfg.ExitWait, 10s);
  orDefault<Duration>(cfg.ShellFirstFrameWait, 10s);
  orDefault<Duration>(cfg.ShellHangupWait, 2s);
  orDefault<Duration>(cfg.ShellWriteWait, 10s);
  orDefault<Duration>(cfg.ForwardFirstFrameWait, 10s);
  orDefault<Duration>(cfg.ForwardDialWait, 5s);
  if (cfg.Root.empty()) cfg.Root = "/";
  return cfg;
}

}  // namespace

Runner::Runner(Config cfg)
    : cfg_(withDefaults(std::move(cfg))), hub_(std::make_shared<run::hub>(cfg_.HeldOutput, cfg_.Log)) {}

Runner::~Runner() { closeModeReports(); }

std::shared_ptr<Runner> New(Config cfg) { return std::make_shared<Runner>(std::move(cfg)); }

void Runner::OnExit(ExitFunc f) {
  std::lock_guard lock(mu_);
  onExit_ = std::move(f);
}

void Runner::OnMode(ModeFunc f) {
  std::lock_guard lock(mu_);
  onMode_ = std::move(f);
}

Result<ConfigureRun> Runner::stateConf(bool restore) {
  std::lock_guard lock(mu_);
  if (st_ == stateNew || st_ == stateConfiguring)
    return Error::because(result::ErrRefused(), "before a configureRun that worked");
  if (restore && st_ != stateConfigured) return Error::because(result::ErrRefused(), "restoreState after startAgent");
  if (!restore && st_ == stateStarted) return Error::because(result::ErrRefused(), "collectState while the agent runs");
  if (!restore && restoreFailed_)
    return Error::because(result::ErrRefused(), "the saved state was not restored completely; the host keeps its copy");
  return *conf_;
}

Result<BulkResult> Runner::RestoreState(link::Reader& source) {
  auto conf = stateConf(true);
  if (!conf) return conf.error();
  const auto& user = conf->guestUser;
  auto out = RestoreAgentState(underRoot(cfg_.Root, user.home), static_cast<uid_t>(user.uid),
                               static_cast<gid_t>(user.gid), conf->persist, source);
  if (!out) {
    std::lock_guard lock(mu_);
    restoreFailed_ = true;
  }
  return out;
}

Result<BulkResult> Runner::CollectState(link::Writer& sink) {
  auto conf = stateConf(false);
  if (!conf) {
    if (auto abort = proto::marshalBulkFrame(BulkFrame(BulkFrame::Abort{})))
      (void)sink.write(*abort, stateWriteWait);  // the refusal is what the caller needs
    return conf.error();
  }
  return SaveAgentState(underRoot(cfg_.Root, conf->guestUser.home), conf->guestUser.uid, conf->persist, sink);
}

void Runner::openModeReports(uid_t uid, gid_t gid) {
  if (cfg_.ModeSocket.empty()) return;
  {
    // A second listener at the same path would take the first one's file away.
    std::lock_guard lock(mu_);
    if (modes_ || st_ == stateEnded) return;
  }
  std::string path = underRoot(cfg_.Root, cfg_.ModeSocket);
  auto socket = listenModeSocket(path, uid, gid);
  if (!socket) {
    cfg_.Log("no permission mode reports: " + socket.error().text());
    return;
  }
  Duration gap = cfg_.ModeRepeatGap.count() == 0 ? Duration(DefaultModeRepeatGap) : cfg_.ModeRepeatGap;
  std::weak_ptr<Runner> self = weak_from_this();
  auto callback = [self]() -> ModeReports::OnMode {
    auto r = self.lock();
    if (!r) return nullptr;
    ModeFunc f;
    {
      std::lock_guard lock(r->mu_);
      f = r->onMode_;
    }
    if (!f) return nullptr;
    return [f](std::string_view text) {
      GuestPermissionMode m;
      if (auto mode = enumFrom<AgentLiveMode>(text)) {
        m.mode = *mode;
        f(m);
      }
    };
  };
  auto reports = std::make_unique<ModeReports>(std::move(*socket), path, gap, std::move(callback));
  {
    std::lock_guard lock(mu_);
    if (!modes_ && st_ != stateEnded) {
      modes_ = std::move(reports);
      return;
    }
  }
  reports->close();  // one is open already, or the agent has ended meanwhile
}

void Runner::closeModeReports() {
  std::unique_ptr<ModeReports> reports;
  {
    std::lock_guard lock(mu_);
    reports = std::move(modes_);
  }
  if (reports) reports->close();
}

bool Runner::shellsClosed() const {
  std::lock_guard lock(shells_.mu);
  return shells_.closed;
}

bool Runner::forwardsClosed() const {
  std::lock_guard lock(forwards_.mu);
  return forwards_.closed;
}

Result<Flushed> Runner::Flush(const nimbar::Flush& m) {
  if (Status s = proto::guardedStatus([&] { HostControlMessage{m}.validate(); }); !s)
    return Error::because(result::ErrRefused(), s.error().text());
  state st;
  pid_t pgid;
  uid_t uid = 0;
  {
    std::lock_guard lock(mu_);
    st = st_;
    pgid = pgid_;
    if (conf_) uid = static_cast<uid_t>(conf_->guestUser.uid);
  }
  if (st == stateNew || st == stateConfiguring) return Error::because(result::ErrRefused(), "no run is configured");
  endShells();
  endForwards();
  Flushed answer{m.token, 0, false};
  if (!cfg_.Flush) return answer;
  Frozen frozen = freeze(*cfg_.Flush, pgid, uid, ::getpid(), cfg_.Log);
  std::string share = underRoot(cfg_.Root, ShareMountPoint);
  Status synced = cfg_.Flush->Syncfs(share);
  if (!synced) cfg_.Log("flush: syncfs on " + std::string(ShareMountPoint) + " failed: " + synced.error().text());
  std::string limit = result::duration(flushTimeLimit);
  if (frozen.running == 0) {
    cfg_.Log("flush: " + std::to_string(frozen.stopped) + " processes stopped, share synced: " +
             (synced ? "true" : "false"));
    answer.frozen = std::min(frozen.stopped, kMaxFrozen);
    answer.synced = synced.ok();
    return answer;
  }
  cfg_.Log("flush: " + std::to_string(frozen.stopped) + " processes stopped, " + std::to_string(frozen.running) +
           " still run after " + limit);
  return Error("flush: " + std::to_string(frozen.running) + " processes of the run still run after " + limit);
}

}  // namespace nimbar::guest::run

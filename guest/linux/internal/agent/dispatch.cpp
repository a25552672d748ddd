// The dispatcher: host messages queue for one worker and run one at a time in arrival order,
// by the VM's kind; the power-off overtakes the queue.
#include <poll.h>
#include <unistd.h>

#include "guest/linux/internal/agent/agent.h"

namespace nimbar::guest::agent {
namespace {

void signalEvent(const UniqueFd& fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
}

template <class T>
const T* as(const proto::HostControl& m) {
  return std::get_if<T>(&m);
}

}  // namespace

bool Agent::dispatch(proto::HostControl message) {
  if (std::holds_alternative<Poweroff>(message)) {
    requestPoweroff();
    return true;
  }
  const std::string type(proto::typeName(message));
  bool full = false;
  {
    std::lock_guard lock(mu_);
    if (poweringOff_) {
      full = false;
    } else if (jobs_.size() >= kQueueCapacity) {
      full = true;
    } else {
      jobs_.push_back(std::move(message));
      signalEvent(wake_);
      return true;
    }
  }
  if (!full) {
    logf("ignored " + type + ": the guest is powering off");
    return true;
  }
  logf("control channel: more than " + std::to_string(kQueueCapacity) + " messages wait; connection closed");
  return false;
}

void Agent::work(const task::Context& context) {
  for (;;) {
    std::optional<proto::HostControl> job;
    bool power = false;
    {
      std::lock_guard lock(mu_);
      if (power_) {
        power = true;
      } else if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (power) {
      dropQueued();
      auto st = cfg_.Poweroff(context);
      if (!st) logf("poweroff failed: " + st.error().text());
      return;
    }
    if (job) {
      if (isPoweringOff()) {
        logf("dropped " + std::string(proto::typeName(*job)) + ": the guest is powering off");
        continue;
      }
      route(*buildCtx_, *job);
      continue;
    }
    pollfd p{wake_.get(), POLLIN, 0};
    auto r = context.poll({&p, 1});
    if (!r) return;
    std::uint64_t v = 0;
    [[maybe_unused]] auto n = ::read(wake_.get(), &v, sizeof v);
  }
}

void Agent::requestPoweroff() {
  {
    std::lock_guard lock(mu_);
    if (poweringOff_) return;
    poweringOff_ = true;
  }
  logf("powering off");
  buildCtx_->stop();
  // A reply blocked writing to a host that reads nothing ends now; its answer stays kept.
  std::shared_ptr<link::Conn> blocked;
  {
    std::lock_guard lock(writingMu_);
    blocked = writing_;
  }
  if (blocked) blocked->close();
  if (cfg_.Run) cfg_.Run->Stop();
  {
    std::lock_guard lock(mu_);
    power_ = true;
  }
  signalEvent(wake_);
}

bool Agent::isPoweringOff() {
  std::lock_guard lock(mu_);
  return poweringOff_;
}

void Agent::dropQueued() {
  std::deque<proto::HostControl> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(jobs_);
  }
  for (const auto& m : dropped) logf("dropped " + std::string(proto::typeName(m)) + ": the guest is powering off");
}

Agent::Kind Agent::currentKind() {
  std::lock_guard lock(mu_);
  return kind_;
}

bool Agent::enter(Kind kind) {
  std::lock_guard lock(mu_);
  if (kind_ == Kind::none) {
    kind_ = kind;
    return true;
  }
  return kind_ == Kind::build && kind == Kind::build;
}

void Agent::refuse(std::string_view type, std::string_view reason) {
  logf("refused " + std::string(type) + ": " + std::string(reason));
  reply(GuestControlMessage{GuestStatus{"refused"}});
}

bool Agent::allowBuild(std::string_view type) {
  if (enter(Kind::build)) return true;
  refuse(type, "this is a run VM");
  return false;
}

void Agent::route(const task::Context& context, proto::HostControl& message) {
  const std::string_view type = proto::typeName(message);
  if (as<proto::CollectState>(message)) return collectState(context);
  if (as<proto::RestoreState>(message)) return restoreState(context);
  if (auto* m = as<Flush>(message)) return flush(*m);
  if (auto* m = as<ContextRead>(message)) return contextRequest(*m);
  if (auto* m = as<ContextList>(message)) return contextRequest(*m);
  if (auto* m = as<ConfigureSession>(message)) return configureSession(context, *m);
  if (auto* m = as<StartAgent>(message)) return startAgent(*m);
  if (auto* m = as<ConfigureRun>(message)) return configureRun(context, *m);
  if (auto* m = as<SignalAgent>(message)) return signalAgent(*m);
  const bool session = currentKind() == Kind::session;
  if (auto* m = as<CleanImage>(message); m && session) return cleanSession(context, *m);
  if (as<CollectManifest>(message) && session) return collectManifest(context);
  if (!allowBuild(type)) return;
  if (auto* m = as<ProvisionStep>(message)) return provisionStep(context, *m);
  if (auto* m = as<CleanImage>(message)) return cleanBuild(context, *m);
  if (auto* m = as<ConfigureBuild>(message)) return configureBuild(context, *m);
  if (as<CollectManifest>(message)) return collectManifest(context);
}

}  // namespace nimbar::guest::agent

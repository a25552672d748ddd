// Run work: configureRun, startAgent, signals, flush, context requests and the saved-state
// transfers over the bulk channel.
#include <poll.h>

#include "guest/linux/internal/agent/agent.h"
#include "guest/linux/internal/run/agentstate.h"

namespace nimbar::guest::agent {
namespace {

// The bulk connection as the transfer's stream: every read and write ends at the transfer's
// deadline, and a fired context (the power-off) closes the connection at once.
class TransferStream final : public link::Reader, public link::Writer {
 public:
  TransferStream(link::Conn& conn, task::Context context) : conn_(conn), context_(std::move(context)) {}

  result::Result<std::size_t> read(std::span<char> buffer) override {
    pollfd p{conn_.fd(), POLLIN, 0};
    auto r = context_.poll({&p, 1});
    if (!r) return fail(r.error());
    return conn_.read(buffer);
  }

  result::Status write(std::string_view bytes, task::Clock::duration timeout) override {
    if (auto e = context_.err()) return fail(*e);
    auto d = context_.deadline();
    if (d) timeout = std::min(timeout, std::max(task::Clock::duration::zero(), *d - task::Clock::now()));
    auto st = conn_.write(bytes, timeout);
    if (!st && context_.done()) return fail(*context_.err());
    return st;
  }

 private:
  result::Error fail(const result::Error& e) {
    conn_.close();
    return e;
  }
  link::Conn& conn_;
  task::Context context_;
};

}  // namespace

bool Agent::inRunVM() { return cfg_.Run && currentKind() == Kind::run; }

void Agent::configureRun(const task::Context& context, const ConfigureRun& message) {
  if (!cfg_.Run) return refuse(ConfigureRun::typeName, "this guest has no run support");
  if (!enter(Kind::run)) return refuse(ConfigureRun::typeName, "a configure message was received before");
  auto st = cfg_.Run->Configure(message);
  if (!st) {
    logf("configureRun " + message.runId + " failed: " + st.error().text());
    reply(GuestControlMessage{GuestStatus{"configureFailed"}});
    return;
  }
  if (!message.caCertificate.empty()) {
    auto ca = cfg_.InstallCA(context, message.caCertificate);
    if (!ca) {
      logf("configureRun " + message.runId + " failed: install the CA: " + ca.error().text());
      reply(GuestControlMessage{GuestStatus{"configureFailed"}});
      return;
    }
  }
  logf("configured run " + message.runId);
  reply(GuestControlMessage{GuestReady{}});
}

void Agent::startAgent(const StartAgent& message) {
  if (!inRunVM()) return refuse(StartAgent::typeName, "this is not a run VM");
  auto st = cfg_.Run->Start(message);
  if (!st) {
    logf("startAgent failed: " + st.error().text());
    reply(GuestControlMessage{GuestStatus{st.is(result::ErrRefused()) ? "refused" : "startAgentFailed"}});
  }
}

void Agent::signalAgent(const SignalAgent& message) {
  if (!inRunVM()) return refuse(SignalAgent::typeName, "this is not a run VM");
  auto st = cfg_.Run->Signal(message.name);
  if (!st) logf("signal " + std::string(enumText(message.name)) + ": " + st.error().text());
}

void Agent::flush(const Flush& message) {
  if (!inRunVM()) return refuse(Flush::typeName, "this is not a run VM");
  auto r = cfg_.Run->Flush(message.token);
  if (!r) return refuse(Flush::typeName, r.error().text());
  reply(GuestControlMessage{Flushed{message.token, r->Frozen, r->Synced}});
}

void Agent::contextRequest(const ContextRequest& request) {
  if (inRunVM()) {
    cfg_.Run->Context(request, [this](GuestControlMessage m) { reply(std::move(m)); });
    return;
  }
  if (auto* read = std::get_if<ContextRead>(&request)) {
    ContextData d;
    d.request = read->request;
    d.status = ContextStatus::notFound;
    reply(GuestControlMessage{d});
  } else {
    ContextListed l;
    l.request = std::get<ContextList>(request).request;
    l.status = ContextStatus::notFound;
    reply(GuestControlMessage{l});
  }
}

void Agent::refuseState(std::string_view type, std::string_view reason) {
  dropBulk();
  refuse(type, reason);
}

Agent::Transferred Agent::transfer(
    const task::Context& context,
    const std::function<result::Result<BulkResult>(link::Conn&, const task::Context&)>& work) {
  auto b = takeBulk(context);
  if (!b) return Transferred{{}, b.error()};
  auto bulk = *b;
  auto ctx = context.withTimeout(transferDeadline_);
  auto r = work(*bulk->conn, ctx);
  bulk->done.stop();
  if (!r) return Transferred{{}, r.error()};
  return Transferred{*r, std::nullopt};
}

void Agent::restoreState(const task::Context& context) {
  if (!inRunVM()) return refuseState(proto::RestoreState::typeName, "this is not a run VM");
  {
    bool before = false;
    {
      std::lock_guard lock(mu_);
      before = restored_;
      restored_ = true;
    }
    if (before) return refuseState(proto::RestoreState::typeName, "the saved state was restored before");
  }
  if (auto gate = cfg_.Run->StateGate(true); !gate) return refuseState(proto::RestoreState::typeName, gate.error().text());
  auto t = transfer(context, [this](link::Conn& conn, const task::Context& ctx) {
    TransferStream stream(conn, ctx);
    return cfg_.Run->RestoreState(stream);
  });
  if (t.error) {
    if (t.error->is(result::ErrRefused())) return refuseState(proto::RestoreState::typeName, t.error->text());
    logf("restoreState failed: " + t.error->text());
    reply(GuestControlMessage{GuestStatus{t.error->is(run::ErrRestoreWork()) ? "restoreFailed" : "restoreIncomplete"}});
    return;
  }
  logf("saved agent state restored: " + std::to_string(t.counts.files) + " files, " + std::to_string(t.counts.bytes) +
       " bytes");
  reply(GuestControlMessage{GuestStatus{"stateRestored"}});
}

void Agent::collectState(const task::Context& context) {
  if (!inRunVM()) return refuseState(proto::CollectState::typeName, "this is not a run VM");
  // After a failed restore the run layer's gate refuses with its reason, like any refusal.
  if (auto gate = cfg_.Run->StateGate(false); !gate) return refuseState(proto::CollectState::typeName, gate.error().text());
  auto t = transfer(context, [this](link::Conn& conn, const task::Context& ctx) {
    TransferStream stream(conn, ctx);
    return cfg_.Run->CollectState(stream);
  });
  if (t.error) {
    if (t.error->is(result::ErrRefused())) return refuseState(proto::CollectState::typeName, t.error->text());
    logf("collectState failed: " + t.error->text());
    reply(GuestControlMessage{GuestStatus{"collectFailed"}});
    return;
  }
  logf("saved agent state sent: " + std::to_string(t.counts.files) + " files, " + std::to_string(t.counts.bytes) +
       " bytes, " + std::to_string(t.counts.skipped) + " skipped");
  reply(GuestControlMessage{GuestStatus{"stateCollected"}});
}

}  // namespace nimbar::guest::agent

#include "guest/linux/internal/agent/agent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "guest/linux/internal/clean/cleaner.h"
#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/result/format.h"

namespace nimbar::guest::agent {
namespace {

constexpr std::uint32_t kFirstPort = 1018;
constexpr std::uint32_t kLastPort = 1023;

template <class D>
Clock::duration orDefault(D value, Clock::duration fallback) {
  return value > D::zero() ? std::chrono::duration_cast<Clock::duration>(value) : fallback;
}

// A hello that passes its checks, with one field to try.
GuestHello probeHello() {
  GuestHello h;
  h.protocolNumber = proto::ProtocolNumber;
  h.guestVersion = "x";
  h.os = "x";
  h.bootTime = 0;
  h.guestInstanceId = "x";
  h.nextAnswer = 1;
  return h;
}

result::Status checkHello(const GuestHello& h) {
  return proto::guardedStatus([&] { GuestControlMessage{h}.validate(); });
}

bool isPowerOfTen(std::int64_t n) {
  while (n > 9 && n % 10 == 0) n /= 10;
  return n == 1;
}

void signalEvent(const UniqueFd& fd) {
  const std::uint64_t one = 1;
  // The counter only wakes a waiter; a full counter already does.
  [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
}

void drainEvent(const UniqueFd& fd) {
  std::uint64_t v = 0;
  [[maybe_unused]] auto n = ::read(fd.get(), &v, sizeof v);
}

UniqueFd makeEvent() { return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

}  // namespace

std::string channelName(std::uint32_t port) {
  switch (port) {
    case proto::PortForward: return "forward";
    case proto::PortShell: return "shell";
    case proto::PortControl: return "control";
    case proto::PortTerminal: return "terminal";
    case proto::PortEvents: return "events";
    case proto::PortBulk: return "bulk";
    default: return std::to_string(port);
  }
}

std::string newInstanceID() {
  unsigned char bytes[16];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    const auto n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    have += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Agent::Agent(Config config) : cfg_(std::move(config)) {}

Agent::~Agent() = default;

result::Result<std::unique_ptr<Agent>> Agent::New(Config config) {
  if (!config.IsHost) return result::Error("agent: no host check");
  if (!config.InstallCA || !config.Manifest || !config.Clean || !config.Poweroff)
    return result::Error("agent: a build action is missing");
  {
    auto h = probeHello();
    h.guestVersion = config.Version;
    auto st = checkHello(h);
    if (!st) return result::Error::wrap("agent: guest version " + result::quote(config.Version) + ": " + st.error().text(), st.error());
  }
  std::string instance = config.InstanceID.empty() ? newInstanceID() : config.InstanceID;
  {
    auto h = probeHello();
    h.guestInstanceId = instance;
    auto st = checkHello(h);
    if (!st) return result::Error::wrap("agent: guest instance id " + result::quote(instance) + ": " + st.error().text(), st.error());
  }
  std::unique_ptr<Agent> a(new Agent(std::move(config)));
  a->instance_ = std::move(instance);
  a->root_ = a->cfg_.Root.empty() ? "/" : a->cfg_.Root;
  if (!a->cfg_.Steps) a->cfg_.Steps = provisionSteps();
  if (!a->cfg_.SessionCheck) {
    const std::string root = a->root_;
    a->cfg_.SessionCheck = [root](const task::Context&) -> result::Result<SessionFindings> {
      clean::Cleaner cleaner{root, nullptr};
      clean::SessionFindings found;
      auto st = cleaner.CheckSession(found);
      if (!st) return st.error();
      return SessionFindings{std::move(found.FoundFiles), std::move(found.PrivilegeFault)};
    };
  }
  a->outbox_ = a->cfg_.Outbox ? a->cfg_.Outbox : std::make_shared<proto::Outbox>();
  a->startedSteady_ = Clock::now();
  a->started_ = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  a->beat_ = orDefault(a->cfg_.Heartbeat, std::chrono::seconds(2));
  a->writeTimeout_ = orDefault(a->cfg_.WriteTimeout, std::chrono::seconds(10));
  a->bulkWait_ = orDefault(a->cfg_.BulkWait, std::chrono::seconds(60));
  a->transferDeadline_ = orDefault(a->cfg_.TransferDeadline, std::chrono::seconds(60));
  a->acceptRetry_ = orDefault(a->cfg_.AcceptRetry, std::chrono::milliseconds(100));
  a->wake_ = makeEvent();
  a->bulkReady_ = makeEvent();
  if (!a->wake_ || !a->bulkReady_) return result::systemError("agent: eventfd", errno);
  if (a->cfg_.Run) {
    Agent* self = a.get();
    a->cfg_.Run->OnExit([self](ExitReport r) {
      self->logf("agent exited: code " + std::to_string(r.Code) + ", signal " + std::to_string(r.Signal));
      self->reply(GuestControlMessage{AgentExited{r.Code, r.Signal}});
    });
    a->cfg_.Run->OnMode([self](AgentLiveMode mode) { self->reply(GuestControlMessage{GuestPermissionMode{mode}}); });
  }
  return a;
}

void Agent::logf(std::string_view text) {
  if (!cfg_.Log) return;
  std::string line = "nimbar-guest: ";
  line += text;
  line += '\n';
  std::lock_guard lock(logMu_);
  cfg_.Log(line);
}

result::Status Agent::Serve(const task::Context& context,
                            std::map<std::uint32_t, std::unique_ptr<link::Listener>> listeners) {
  for (const auto& [port, l] : listeners)
    if (port < kFirstPort || port > kLastPort) return result::Error("agent: " + std::to_string(port) + " is not a guest port");
  if (!listeners.count(proto::PortControl) || !listeners.count(proto::PortEvents) ||
      !listeners.at(proto::PortControl) || !listeners.at(proto::PortEvents))
    return result::Error("agent: the control and events listeners are required");
  if (served_.exchange(true)) return result::Error("agent: Serve runs once");

  buildCtx_ = context.child();
  task::Group tasks;
  tasks.spawn([this, context] { work(context); });
  for (auto& [port, l] : listeners) {
    if (!l) continue;
    link::Listener* raw = l.get();
    const std::uint32_t p = port;
    tasks.spawn([this, context, p, raw] { acceptLoop(context, p, *raw); });
  }
  // Waits until the serve context fires.
  while (!context.done()) (void)context.poll({});
  for (auto& [port, l] : listeners)
    if (l) l->close();
  const auto n = refused_.load();
  if (n > 5 && !isPowerOfTen(n))
    logf("refused " + std::to_string(n) + " connections in all from peers that are not the host");
  {
    std::set<std::shared_ptr<link::Conn>> open;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      open = conns_;
    }
    for (const auto& c : open) c->close();
  }
  tasks.wait();
  buildCtx_->stop();
  return {};
}

void Agent::acceptLoop(const task::Context& context, std::uint32_t port, link::Listener& listener) {
  task::Group connections;
  const bool many = port == proto::PortForward || port == proto::PortShell;
  for (;;) {
    auto accepted = listener.accept(context);
    if (!accepted) {
      if (context.done() || accepted.error().is(link::ErrListenerClosed())) break;
      logf(channelName(port) + " channel: accept: " + accepted.error().text());
      if (!context.sleep(acceptRetry_)) break;
      continue;
    }
    std::shared_ptr<link::Conn> conn(std::move(*accepted));
    if (!cfg_.IsHost(*conn)) {
      refusedPeer(port, conn->peer());
      conn->close();
      continue;
    }
    if (many) {
      if (!track(conn)) {
        conn->close();
        continue;
      }
    } else if (!take(port, conn)) {
      logf(channelName(port) + " channel: refused a second host connection");
      conn->close();
      continue;
    }
    connections.spawn([this, context, port, conn, many] {
      handle(context, port, conn);
      if (many)
        untrack(conn);
      else
        release(port, conn);
    });
  }
  connections.wait();
}

void Agent::refusedPeer(std::uint32_t port, const link::PeerAddress& peer) {
  const auto n = ++refused_;
  if (n <= 4)
    logf(channelName(port) + " channel: refused a connection from " + peer.text() + ": not the host");
  else if (n == 5)
    logf(channelName(port) + " channel: refused a connection from " + peer.text() +
         ": not the host; further ones are only counted");
  else if (isPowerOfTen(n))
    logf("refused " + std::to_string(n) + " connections so far from peers that are not the host");
}

bool Agent::take(std::uint32_t port, const std::shared_ptr<link::Conn>& conn) {
  std::lock_guard lock(mu_);
  if (closing_ || slots_[port]) return false;
  slots_[port] = true;
  conns_.insert(conn);
  return true;
}

bool Agent::track(const std::shared_ptr<link::Conn>& conn) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  conns_.insert(conn);
  return true;
}

void Agent::release(std::uint32_t port, const std::shared_ptr<link::Conn>& conn) {
  conn->close();
  std::lock_guard lock(mu_);
  conns_.erase(conn);
  slots_[port] = false;
}

void Agent::untrack(const std::shared_ptr<link::Conn>& conn) {
  conn->close();
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

void Agent::handle(const task::Context& context, std::uint32_t port, const std::shared_ptr<link::Conn>& conn) {
  const Kind kind = currentKind();
  const bool run = cfg_.Run != nullptr;
  switch (port) {
    case proto::PortForward:
      if (run && (kind == Kind::none || kind == Kind::run))
        cfg_.Run->Forward(context, conn);
      else
        logf("forward channel: this VM has no run; connection closed");
      return;
    case proto::PortShell:
      if (run && kind != Kind::build)
        cfg_.Run->Shell(context, conn);
      else
        logf("shell channel: this VM has no run; connection closed");
      return;
    case proto::PortControl: serveControl(context, conn); return;
    case proto::PortTerminal:
      if (run && kind == Kind::run)
        cfg_.Run->Terminal(context, conn);
      else
        logf("terminal channel: this VM has no run; connection closed");
      return;
    case proto::PortEvents: serveEvents(conn); return;
    case proto::PortBulk:
      if (run && kind == Kind::run)
        offerBulk(context, conn);
      else
        logf("bulk channel: this VM has no run; connection closed");
      return;
    default: return;
  }
}

void Agent::serveEvents(const std::shared_ptr<link::Conn>& conn) {
  auto detach = outbox_->attach(conn);
  if (!detach) {
    logf("events channel: " + detach.error().text());
    return;
  }
  auto st = outbox_->readAcks(*conn);
  if (!st) logf("events channel: closed: " + st.error().text());
  (*detach)();
}

void Agent::offerBulk(const task::Context& context, const std::shared_ptr<link::Conn>& conn) {
  auto mine = std::make_shared<BulkConn>(BulkConn{conn, context.child(), false});
  {
    std::lock_guard lock(mu_);
    if (bulk_) {
      // Kept for the log line outside the lock.
      mine.reset();
    } else {
      bulk_ = mine;
    }
  }
  if (!mine) {
    logf("bulk channel: a connection waits already; connection closed");
    return;
  }
  signalEvent(bulkReady_);
  // While it waits in the slot, a host end that has gone frees the slot, so the host's next bulk
  // connection is not refused for ever and no transfer is handed a dead connection.
  for (;;) {
    bool waiting = false;
    {
      std::lock_guard lock(mu_);
      waiting = bulk_ == mine && !mine->taken;
    }
    if (!waiting) break;
    pollfd p{conn->fd(), 0, 0};
    auto r = mine->done.poll({&p, 1});
    if (!r) return;  // the transfer ended, it was dropped, or the service stops
    if (*r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      bool dropped = false;
      {
        std::lock_guard lock(mu_);
        if (bulk_ == mine && !mine->taken) {
          bulk_.reset();
          dropped = true;
        }
      }
      if (dropped) {
        conn->close();
        mine->done.stop();
        return;
      }
    }
  }
  while (!mine->done.done()) (void)mine->done.poll({});
}

result::Result<std::shared_ptr<Agent::BulkConn>> Agent::takeBulk(const task::Context& context) {
  const auto deadline = Clock::now() + bulkWait_;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (bulk_ && !bulk_->taken) {
        auto b = bulk_;
        b->taken = true;
        bulk_.reset();
        return b;
      }
    }
    const auto now = Clock::now();
    if (now >= deadline)
      return result::Error("no bulk connection came in " +
                           result::duration(std::chrono::duration_cast<std::chrono::nanoseconds>(bulkWait_)));
    pollfd p{bulkReady_.get(), POLLIN, 0};
    auto r = context.poll({&p, 1}, deadline - now);
    if (!r) return r.error();
    if (*r > 0) drainEvent(bulkReady_);
  }
}

bool Agent::bulkWaiting() {
  std::lock_guard lock(mu_);
  return bulk_ != nullptr;
}

void Agent::dropBulk() {
  std::shared_ptr<BulkConn> b;
  {
    std::lock_guard lock(mu_);
    if (bulk_ && !bulk_->taken) b = std::move(bulk_);
    bulk_.reset();
  }
  if (b) {
    b->conn->close();
    b->done.stop();
  }
}

}  // namespace nimbar::guest::agent

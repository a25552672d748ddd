// A small host for the agent service's tests: listeners fed with one end of a socketpair each
// (the test keeps the other, with the peer address it chooses), a captured log, a fake run layer
// and helpers to send host messages and read the guest's answers with deadlines.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guest/linux/internal/agent/agent.h"
#include "guest/linux/internal/link/conn.h"
#include "guest/linux/internal/link/listener.h"
#include "guest/linux/internal/proto/control.h"
#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/run/agentstate.h"
#include "kit/run/agent_state_request.h"

namespace nimbar::guest::agent::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = 10s;

class Log {
 public:
  void write(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // Waits until `count` lines hold `text`.
  bool waitFor(std::string_view text, std::size_t count = 1, std::chrono::milliseconds within = 10000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return countLocked(text) >= count; });
  }
  std::size_t count(std::string_view text) {
    std::lock_guard lock(mu_);
    return countLocked(text);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string all() {
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }

 private:
  std::size_t countLocked(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A listener the test feeds.
class TestListener final : public link::Listener {
 public:
  explicit TestListener(std::uint32_t port) : port_(port), event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void push(UniqueFd fd, link::PeerAddress peer) {
    std::lock_guard lock(mu_);
    waiting_.emplace_back(std::move(fd), std::move(peer));
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event_.get(), &one, sizeof one);
  }
  result::Result<std::unique_ptr<link::Conn>> accept(const task::Context& context) override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return link::ErrListenerClosed();
        if (!waiting_.empty()) {
          auto [fd, peer] = std::move(waiting_.front());
          waiting_.pop_front();
          return std::make_unique<link::Conn>(std::move(fd), std::move(peer), context);
        }
      }
      pollfd p{event_.get(), POLLIN, 0};
      auto r = context.poll({&p, 1});
      if (!r) return r.error();
      std::uint64_t v = 0;
      [[maybe_unused]] auto n = ::read(event_.get(), &v, sizeof v);
    }
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting_.clear();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event_.get(), &one, sizeof one);
  }
  std::uint32_t port() const noexcept override { return port_; }

 private:
  std::uint32_t port_;
  UniqueFd event_;
  std::mutex mu_;
  std::deque<std::pair<UniqueFd, link::PeerAddress>> waiting_;
  bool closed_ = false;
};

inline link::PeerAddress hostPeer(std::uint64_t session = 1) {
  link::PeerAddress p;
  p.kind = link::PeerAddress::Kind::host;
  p.hostSession = session;
  return p;
}
inline link::PeerAddress strangerPeer() {
  link::PeerAddress p;
  p.kind = link::PeerAddress::Kind::unix;
  p.path = "vsock cid 3";
  return p;
}

// The host's end of one channel connection.
class HostConn {
 public:
  HostConn(UniqueFd fd, const task::Context& context) : conn_(std::move(fd), link::PeerAddress{}, context) {}
  void send(const HostControlMessage& m) { sendBytes(encode(m.frame())); }
  void sendState(AgentStateRequest r) { sendBytes(encode(AgentStateRequests::frame(r))); }
  void sendBytes(std::string_view bytes) { ASSERT_TRUE(conn_.write(bytes, kWait).ok()); }
  static std::string encode(const Frame& f) {
    Bytes b;
    f.encodeInto(b);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // The next guest control message, or nothing at the end of the stream or after `within`.
  std::optional<GuestControlMessage> read(std::chrono::milliseconds within = 10000ms) {
    auto f = frame(within);
    if (!f) return std::nullopt;
    return GuestControlMessage::decode(*f);
  }
  // The next message that is not a heartbeat.
  std::optional<GuestControlMessage> answer(std::chrono::milliseconds within = 10000ms) {
    for (;;) {
      auto m = read(within);
      if (!m || !std::holds_alternative<GuestHeartbeat>(m->message)) return m;
    }
  }
  std::optional<Frame> frame(std::chrono::milliseconds within = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      std::span<const std::byte> in(reinterpret_cast<const std::byte*>(buf_.data()), buf_.size());
      auto f = decoder_.next(in);
      buf_.erase(0, buf_.size() - in.size());
      if (f) return f;
      pollfd p{conn_.fd(), POLLIN, 0};
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ms) return std::nullopt;
      const int r = ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1);
      if (r <= 0) continue;
      char chunk[65536];
      auto n = conn_.read(chunk);
      if (!n || *n == 0) return std::nullopt;
      buf_.append(chunk, *n);
    }
  }
  // Whether the guest closed its end within the wait (data before the end is skipped).
  bool closedByGuest(std::chrono::milliseconds within = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      pollfd p{conn_.fd(), POLLIN, 0};
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ms) return false;
      if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1) <= 0)
        continue;
      char chunk[65536];
      auto n = conn_.read(chunk);
      if (!n || *n == 0) return true;
    }
  }
  link::Conn& conn() { return conn_; }
  void close() { conn_.close(); }

 private:
  link::Conn conn_;
  FrameDecoder decoder_{MessageFrameType::allowed, static_cast<std::int64_t>(Frame::maxPayloadLength)};
  std::string buf_;
};

template <class T>
const T* is(const std::optional<GuestControlMessage>& m) {
  return m ? std::get_if<T>(&m->message) : nullptr;
}
inline std::string statusOf(const std::optional<GuestControlMessage>& m) {
  if (is<GuestReady>(m)) return "ready";
  auto* s = is<GuestStatus>(m);
  return s ? s->state : (m ? "<" + std::string(m->typeName()) + ">" : "<none>");
}

// A run layer whose answers the test sets and whose calls it can see.
class FakeRun final : public RunLayer {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  result::Status configure, configureSession, start, signal, endSession, gateRestore, gateCollect;
  result::Result<FlushReport> flush = FlushReport{2, true};
  std::string sessionMount;
  std::function<result::Result<BulkResult>(link::Reader&)> restore = [](link::Reader& r) -> result::Result<BulkResult> {
    std::int64_t bytes = 0;
    char b[4096];
    for (;;) {
      auto n = r.read(b);
      if (!n) return result::Error::wrap("the saved state from the host was incomplete: " + n.error().text(),
                                         run::ErrStateIncomplete());
      if (*n == 0) break;
      bytes += static_cast<std::int64_t>(*n);
    }
    return BulkResult{1, bytes, 0};
  };
  std::function<result::Result<BulkResult>(link::Writer&)> collect = [](link::Writer& w) -> result::Result<BulkResult> {
    auto st = w.write("state", 10s);
    if (!st) return st.error();
    return BulkResult{1, 5, 0};
  };
  std::function<void(ExitReport)> onExit;
  std::function<void(AgentLiveMode)> onMode;
  std::atomic<int> stops{0};

  void note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  bool called(std::string_view c) {
    std::lock_guard lock(mu);
    return std::find(calls.begin(), calls.end(), c) != calls.end();
  }

  result::Status Configure(const ConfigureRun&) override { note("Configure"); return configure; }
  result::Status ConfigureSession(const std::string& m, const std::string&, std::int64_t) override {
    note("ConfigureSession");
    if (configureSession.ok()) sessionMount = m;
    return configureSession;
  }
  result::Status Start(const StartAgent&) override { note("Start"); return start; }
  result::Status Signal(RunSignal) override { note("Signal"); return signal; }
  result::Result<FlushReport> Flush(const std::string&) override { note("Flush"); return flush; }
  result::Status StateGate(bool forRestore) override { return forRestore ? gateRestore : gateCollect; }
  result::Result<BulkResult> RestoreState(link::Reader& r) override { note("RestoreState"); return restore(r); }
  result::Result<BulkResult> CollectState(link::Writer& w) override { note("CollectState"); return collect(w); }
  void Context(const ContextRequest&, Answer answer) override {
    note("Context");
    ContextListed l;
    l.request = 7;
    answer(GuestControlMessage{l});
  }
  void serve(std::string what, const std::shared_ptr<link::Conn>& conn) {
    note(what);
    char b[256];
    for (;;) {
      auto n = conn->read(b);
      if (!n || *n == 0) return;
    }
  }
  void Terminal(const task::Context&, std::shared_ptr<link::Conn> c) override { serve("Terminal", c); }
  void Shell(const task::Context&, std::shared_ptr<link::Conn> c) override { serve("Shell", c); }
  void Forward(const task::Context&, std::shared_ptr<link::Conn> c) override { serve("Forward", c); }
  std::string SessionMountPath() override { return sessionMount; }
  result::Status EndSession() override { note("EndSession"); return endSession; }
  void OnExit(std::function<void(ExitReport)> h) override { onExit = std::move(h); }
  void OnMode(std::function<void(AgentLiveMode)> h) override { onMode = std::move(h); }
  void Stop() override { ++stops; note("Stop"); }
};

// The service on six test listeners, served on a thread of its own.
class Service {
 public:
  explicit Service(Config cfg, bool withRun = true) {
    if (withRun && !cfg.Run) {
      run = std::make_shared<FakeRun>();
      cfg.Run = run;
    }
    if (!cfg.IsHost) cfg.IsHost = [](const link::Conn& c) { return link::isHost(c.peer()); };
    if (!cfg.InstallCA) cfg.InstallCA = [](const task::Context&, const std::string&) { return result::Status(); };
    if (!cfg.Manifest) cfg.Manifest = [](const task::Context&) -> result::Result<GuestManifest> { return GuestManifest{}; };
    if (!cfg.Clean) cfg.Clean = [](const task::Context&, const std::string&) { return result::Status(); };
    if (!cfg.SessionCheck)
      cfg.SessionCheck = [](const task::Context&) -> result::Result<SessionFindings> { return SessionFindings{}; };
    if (!cfg.Poweroff)
      cfg.Poweroff = [this](const task::Context&) {
        ++poweroffs;
        return result::Status();
      };
    if (!cfg.Log) cfg.Log = [this](std::string_view l) { log.write(l); };
    if (cfg.Version.empty()) cfg.Version = "1.2.3";
    auto a = Agent::New(std::move(cfg));
    if (!a) throw std::runtime_error(a.error().text());
    agent = std::move(*a);
    std::map<std::uint32_t, std::unique_ptr<link::Listener>> table;
    for (std::uint32_t port = 1018; port <= 1023; ++port) {
      auto l = std::make_unique<TestListener>(port);
      listeners[port] = l.get();
      table[port] = std::move(l);
    }
    serving = std::thread([this, t = std::move(table)]() mutable { served = agent->Serve(context, std::move(t)); });
  }
  ~Service() { stop(); }
  void stop() {
    context.stop();
    if (serving.joinable()) serving.join();
  }
  std::unique_ptr<HostConn> connect(std::uint32_t port, link::PeerAddress peer = hostPeer()) {
    auto pair = link::socketPair();
    if (!pair) throw std::runtime_error(pair.error().text());
    listeners.at(port)->push(std::move(pair->first), std::move(peer));
    return std::make_unique<HostConn>(std::move(pair->second), hostContext);
  }
  // A control connection whose hello has been read.
  // A bulk connection the service holds, waiting for a transfer.
  // Tries again while an earlier bulk connection still holds the slot.
  std::unique_ptr<HostConn> bulk() {
    for (int attempt = 0; attempt < 500; ++attempt) {
      auto b = connect(1023);
      for (int i = 0; i < 5000; ++i) {
        if (agent->bulkWaiting()) return b;
        pollfd p{b->conn().fd(), POLLIN, 0};
        if (::poll(&p, 1, 1) > 0) break;  // refused: closed by the guest
      }
    }
    ADD_FAILURE() << "no bulk connection waits";
    return connect(1023);
  }
  // Tries again while an earlier control connection still holds the slot.
  std::unique_ptr<HostConn> control(GuestHello* hello = nullptr, link::PeerAddress peer = hostPeer()) {
    for (int i = 0; i < 500; ++i) {
      auto c = connect(1020, peer);
      auto m = c->read();
      if (auto* h = is<GuestHello>(m)) {
        if (hello) *hello = *h;
        return c;
      }
    }
    ADD_FAILURE() << "no hello";
    return connect(1020, peer);
  }

  Log log;
  std::shared_ptr<FakeRun> run;
  std::unique_ptr<Agent> agent;
  std::map<std::uint32_t, TestListener*> listeners;
  task::Context context;
  task::Context hostContext;
  std::atomic<int> poweroffs{0};
  std::thread serving;
  result::Status served;
};

}  // namespace nimbar::guest::agent::testing

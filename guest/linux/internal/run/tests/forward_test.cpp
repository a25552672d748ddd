#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guest/linux/internal/link/conn.h"
#include "guest/linux/internal/run/runner.h"
#include "guest/linux/internal/run/tests/runner_access.h"

namespace nimbar::guest::run {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::StartsWith;

// A TCP service on 127.0.0.1 that reads until its peer half-closes, then answers and closes.
class LoopbackService {
 public:
  LoopbackService() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Serves one connection: everything read, then "got <n> bytes".
  void serveOne() {
    thread_ = std::thread([this] {
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::size_t total = 0;
      char buf[4096];
      for (ssize_t n; (n = ::read(c.get(), buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
      std::string reply = "got " + std::to_string(total) + " bytes";
      (void)!::write(c.get(), reply.data(), reply.size());
    });
  }
  // True when a connection waits to be accepted.
  bool accepted() {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  ~LoopbackService() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port = 0;

 private:
  UniqueFd fd_;
  std::thread thread_;
};

std::uint16_t closedPort() {
  LoopbackService s;
  return s.port;  // the listener closes with `s`
}

std::string openFrame(std::uint32_t port) {
  std::string f = {0, 0, 0, 4, 1};
  for (int i = 3; i >= 0; --i) f.push_back(static_cast<char>((port >> (8 * i)) & 0xff));
  return f;
}

std::string refused(int code) { return std::string{0, 0, 0, 1, 3, static_cast<char>(code)}; }

class Forwards : public ::testing::Test {
 protected:
  Forwards() {
    cfg.Log = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    };
  }
  std::shared_ptr<Runner> runner(state st, std::vector<std::int64_t> ports) {
    auto r = New(cfg);
    ConfigureRun m;
    m.forwardPorts = std::move(ports);
    RunnerTestAccess::setConf(*r, st, m);
    return r;
  }
  // One forward connection: Forward runs on its own thread; the test holds the host's end.
  struct Link {
    Link(Runner& r) {
      auto pair = link::socketPair();
      host = std::make_unique<link::Conn>(std::move(pair->first), link::PeerAddress{});
      auto guest = std::make_shared<link::Conn>(std::move(pair->second), link::PeerAddress{});
      thread = std::thread([&r, guest] { r.Forward(task::Context(), guest); });
    }
    ~Link() {
      host->close();
      thread.join();
    }
    void send(std::string_view bytes) { ASSERT_TRUE(host->write(bytes, 5s).ok()); }
    // Everything until the guest closes.
    std::string rest() {
      std::string out;
      char buf[4096];
      for (;;) {
        auto n = host->read(buf);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
      }
    }
    std::unique_ptr<link::Conn> host;
    std::thread thread;
  };
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return logs;
  }

  Config cfg;
  std::mutex mu;
  std::vector<std::string> logs;
};

TEST_F(Forwards, RefusalCodes) {
  LoopbackService service;
  {
    auto r = runner(stateConfiguring, {service.port});
    Link l(*r);
    EXPECT_EQ(l.rest(), refused(4));
  }
  const std::uint16_t dead = closedPort();
  auto r = runner(stateStarted, {service.port, dead});
  {
    Link l(*r);
    l.send(openFrame(static_cast<std::uint32_t>(service.port) + 1));
    EXPECT_EQ(l.rest(), refused(1));
  }
  EXPECT_FALSE(service.accepted()) << "no connection attempt for a port not forwarded";
  {
    Link l(*r);
    l.send(std::string{0, 0, 0, 4, 2, 0, 0, 0, 1});
    EXPECT_EQ(l.rest(), refused(5));
  }
  {
    Link l(*r);
    l.send(std::string{0, 0, 0, 3, 1, 0, 0, 1});
    EXPECT_EQ(l.rest(), refused(5));
  }
  {
    Link l(*r);
    l.send(openFrame(dead));
    EXPECT_EQ(l.rest(), refused(2));
  }
  auto lines = logLines();
  EXPECT_THAT(lines, Contains("forward channel: refused: the run is not ready or is ending"));
  EXPECT_THAT(lines, Contains("forward channel: refused: the port is not forwarded for this run"));
  EXPECT_THAT(lines, Contains(StartsWith("forward channel: refused a vsock frame: unknown frame type 0x2")));
  EXPECT_THAT(lines, Contains("forward channel: refused: the open frame was refused"));
  EXPECT_THAT(lines, Contains("forward channel: port " + std::to_string(dead) + ": dial failed"));
  EXPECT_THAT(lines, Contains("forward channel: refused: nothing listens on the port in the VM"));
}

TEST_F(Forwards, NoOpenFrameInTimeClosesWithoutAWord) {
  cfg.ForwardFirstFrameWait = 100ms;
  auto r = runner(stateConfigured, {80});
  {
    Link l(*r);
    EXPECT_EQ(l.rest(), "");
  }
  EXPECT_THAT(logLines(), Contains("forward channel: no open frame in 100ms; connection closed"));
}

TEST_F(Forwards, RelaysBothWaysWithAHalfClose) {
  LoopbackService service;
  service.serveOne();
  auto r = runner(stateConfigured, {service.port});
  Link l(*r);
  l.send(openFrame(service.port));
  char ready[5];
  ASSERT_TRUE(link::readFull(*l.host, ready).ok());
  EXPECT_EQ(std::string(ready, 5), std::string({0, 0, 0, 0, 2}));
  l.send(std::string(100000, 'p'));
  ASSERT_TRUE(l.host->shutdownWrite().ok());
  EXPECT_EQ(l.rest(), "got 100000 bytes") << "the reply still comes after the host's half-close";
}

TEST_F(Forwards, ThirtyTwoAtOnceThenEndForwardsClosesThemAll) {
  cfg.ForwardFirstFrameWait = 60s;
  auto r = runner(stateConfigured, {80});
  std::vector<std::unique_ptr<Link>> open;
  for (int i = 0; i < 32; ++i) open.push_back(std::make_unique<Link>(*r));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (RunnerTestAccess::forwardCount(*r) < 32 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(RunnerTestAccess::forwardCount(*r), 32);
  {
    Link l(*r);
    EXPECT_EQ(l.rest(), refused(3));
  }
  open.pop_back();  // one ends
  while (RunnerTestAccess::forwardCount(*r) > 31 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  open.push_back(std::make_unique<Link>(*r));
  while (RunnerTestAccess::forwardCount(*r) < 32 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(RunnerTestAccess::forwardCount(*r), 32) << "admitted again after one ended";
  r->endForwards();
  for (auto& l : open) EXPECT_EQ(l->rest(), "");
  {
    Link l(*r);
    EXPECT_EQ(l.rest(), refused(4));
  }
  EXPECT_THAT(logLines(), Contains("forward channel: 32 connections closed for the end of the run"));
}

}  // namespace
}  // namespace nimbar::guest::run

#include "guest/linux/internal/link/guest_link.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guest/linux/internal/link/tests/host_end.h"
#include "guest/linux/internal/task/context.h"

namespace nimbar::guest::link {
namespace {

using namespace std::chrono_literals;
using testing::HostEnd;

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Writes all of `bytes` to a blocking socket.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads a blocking socket to its end (or until `limit` passes).
std::string readToEnd(int fd, std::chrono::milliseconds limit = 20s) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "no end of stream in time";
      return out;
    }
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct Rig {
  std::unique_ptr<GuestLink> guest;
  std::unique_ptr<HostEnd> host;
  std::vector<std::string> faults;
  std::mutex faultsMu;
  std::condition_variable faultsCv;
  // `before` bytes reach the guest's port ahead of anything the host sends.
  explicit Rig(std::string before = {}, bool startHost = true, GuestLink::Options options = {}) {
    auto pair = socketPair();
    if (!before.empty()) writeAll(pair->second.get(), before);
    std::uint64_t n = 1;
    options.nonces = [n]() mutable { return n++; };
    options.log = [this](const std::string& line) {
      {
        std::lock_guard lock(faultsMu);
        faults.push_back(line);
      }
      faultsCv.notify_all();
    };
    guest = std::move(*GuestLink::start(std::move(pair->first), std::move(options)));
    host = std::make_unique<HostEnd>(std::move(pair->second));
    if (startHost) {
      host->start();
      EXPECT_TRUE(host->waitLive());
    }
  }
};

TEST(GuestLinkEngine, AcceptsOnListenedPortsAndRefusesTheRest) {
  Rig rig;
  auto listener = rig.guest->listen(1020);
  ASSERT_TRUE(listener.ok());
  EXPECT_FALSE(rig.guest->listen(1020).ok());

  auto opened = rig.host->open(1020);
  ASSERT_TRUE(opened.socket.has_value());
  task::Context ctx;
  auto conn = (*listener)->accept(ctx);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_TRUE(isHost((*conn)->peer()));
  EXPECT_EQ((*conn)->peer().hostSession, rig.host->nonce());
  EXPECT_EQ((*conn)->peer().stream, opened.stream);

  auto none = rig.host->open(1021);
  EXPECT_FALSE(none.socket.has_value());
  ASSERT_TRUE(none.refused.has_value());
  EXPECT_EQ(*none.refused, guestlink::RefuseReason::noListener);

  // A closed listener refuses new streams and wakes its accept.
  (*listener)->close();
  EXPECT_TRUE((*listener)->accept(ctx).error().is(ErrListenerClosed()));
  EXPECT_EQ(*rig.host->open(1020).refused, guestlink::RefuseReason::noListener);
}

TEST(GuestLinkEngine, CarriesDataInRandomSplitsWhileTheHostHalfCloses) {
  Rig rig;
  auto listener = std::move(*rig.guest->listen(1020));
  auto opened = rig.host->open(1020);
  ASSERT_TRUE(opened.socket.has_value());
  const int host = opened.socket->get();
  auto conn = std::move(*listener->accept(task::Context()));

  std::mt19937 rng(7);
  std::string request(3 << 20, '\0');
  for (auto& c : request) c = static_cast<char>(rng());
  // The guest side echoes what it reads, reversed in chunks, after the host's half-close.
  auto guestSide = std::async(std::launch::async, [&] {
    std::string got;
    std::vector<char> buf(100000);
    for (;;) {
      const auto want = std::uniform_int_distribution<std::size_t>(1, buf.size())(rng);
      auto n = conn->read(std::span(buf.data(), want));
      if (!n || *n == 0) break;
      got.append(buf.data(), *n);
    }
    // The reply flows after the host's eof.
    EXPECT_TRUE(conn->write(got, 10s).ok());
    EXPECT_TRUE(conn->shutdownWrite().ok());
    return got;
  });
  std::size_t pos = 0;
  std::mt19937 split(11);
  while (pos < request.size()) {
    const auto n = std::min<std::size_t>(request.size() - pos, std::uniform_int_distribution<std::size_t>(1, 200000)(split));
    writeAll(host, std::string_view(request).substr(pos, n));
    pos += n;
  }
  ::shutdown(host, SHUT_WR);
  const std::string reply = readToEnd(host);
  EXPECT_EQ(guestSide.get(), request);
  EXPECT_TRUE(reply == request);
}

TEST(GuestLinkEngine, AStreamNobodyReadsDoesNotStallAnother) {
  Rig rig;
  auto listener = std::move(*rig.guest->listen(1019));
  auto stalled = rig.host->open(1019);
  auto moving = rig.host->open(1019);
  ASSERT_TRUE(stalled.socket && moving.socket);
  auto stalledConn = std::move(*listener->accept(task::Context()));  // never read
  auto movingConn = std::move(*listener->accept(task::Context()));

  // The stalled stream's window (and the socket buffers behind it) fill up.
  auto filler = std::async(std::launch::async, [&] {
    const std::string chunk(65536, 's');
    for (int i = 0; i < 64; ++i) {
      const auto n = ::send(stalled.socket->get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) break;
    }
  });
  constexpr std::size_t total = 64u << 20;
  auto reader = std::async(std::launch::async, [&] {
    std::size_t got = 0;
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto n = movingConn->read(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    return got;
  });
  const std::string chunk(1 << 20, 'm');
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) writeAll(moving.socket->get(), chunk);
  ::shutdown(moving.socket->get(), SHUT_WR);
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(reader.get(), total);
  filler.get();
}

TEST(GuestLinkEngine, ANewHostSessionResetsEveryStream) {
  Rig rig;
  auto listener = std::move(*rig.guest->listen(1020));
  auto opened = rig.host->open(1020);
  ASSERT_TRUE(opened.socket.has_value());
  auto conn = std::move(*listener->accept(task::Context()));
  auto waiting = rig.host->open(1020);  // left in the backlog
  ASSERT_TRUE(waiting.socket.has_value());
  EXPECT_TRUE(rig.host->waitFor([&] { return true; }, 0ms));

  rig.host->restart();
  ASSERT_TRUE(rig.host->waitLive());
  // The old stream's local socket was shut down: the reader sees its end.
  std::vector<char> buf(16);
  auto n = conn->read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 0u);
  // The backlog was dropped and the new session's streams work.
  auto fresh = rig.host->open(1020);
  ASSERT_TRUE(fresh.socket.has_value());
  auto next = listener->accept(task::Context());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ((*next)->peer().hostSession, rig.host->nonce());
  EXPECT_EQ(rig.guest->waiting(), 0u);
}

TEST(GuestLinkEngine, ResynchronisesAfterAFaultAndBehindHalfAFrame) {
  // A start behind half a frame of a predecessor: a data header promising more than follows.
  const std::string half("\x00\x00\x00\x20\x05\x00\x00\x00\x01partial", 16);
  Rig rig(half);
  auto listener = std::move(*rig.guest->listen(1020));
  ASSERT_TRUE(rig.host->open(1020).socket.has_value());

  // A link fault: a whole header whose length is below the minimum.
  const auto nonceBefore = rig.host->nonce();
  const auto guestNonceBefore = rig.host->peerNonce();
  rig.host->writeRaw(std::string("\x00\x00\x00\x03\x05\x00\x00\x00\x01", 9));
  // The guest restarts with a fresh nonce and both ends settle again; streams work.
  {
    std::unique_lock lock(rig.faultsMu);
    ASSERT_TRUE(rig.faultsCv.wait_for(lock, 10s, [&] { return !rig.faults.empty(); }));
  }
  // Live again with the guest's fresh session: an open sent before the host heard of it would be
  // dropped by the guest and wait out its answer.
  ASSERT_TRUE(rig.host->waitLiveWithNewGuest(guestNonceBefore));
  std::optional<UniqueFd> again;
  for (int i = 0; i < 100 && !again; ++i) {
    auto o = rig.host->open(1020);
    if (o.socket) again = std::move(o.socket);
  }
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(rig.host->nonce(), nonceBefore);
  std::lock_guard lock(rig.faultsMu);
  ASSERT_EQ(rig.faults.size(), 1u) << rig.faults.back();
  EXPECT_NE(rig.faults[0].find("guest link: "), std::string::npos);
}

TEST(GuestLinkEngine, SettlesWhenTheGuestsFirstHelloWasLost) {
  auto pair = socketPair();
  auto guest = std::move(*GuestLink::start(std::move(pair->first)));
  // Nobody heard the guest's first hello: the bytes are read and dropped before the host starts.
  char buf[256];
  pollfd p{pair->second.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_GT(::recv(pair->second.get(), buf, sizeof buf, 0), 0);
  HostEnd host(std::move(pair->second));
  host.start();
  ASSERT_TRUE(host.waitLive());
  auto listener = std::move(*guest->listen(1022));
  EXPECT_TRUE(host.open(1022).socket.has_value());
}

TEST(GuestLinkEngine, ClosesThatCrossLeaveNothingBehind) {
  const int before = openDescriptors();
  {
    Rig rig;
    auto listener = std::move(*rig.guest->listen(1018));
    for (int i = 0; i < 20; ++i) {
      auto opened = rig.host->open(1018);
      ASSERT_TRUE(opened.socket.has_value());
      auto conn = std::move(*listener->accept(task::Context()));
      // Both ends close at once.
      std::thread a([&] { conn->close(); });
      rig.host->close(opened.stream);
      a.join();
      conn.reset();
    }
    EXPECT_TRUE(rig.host->waitFor([&] { return rig.guest->streams() == 0; }, 10s));
    EXPECT_EQ(rig.host->streams(), 0u);
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(GuestLinkEngine, HoldsTheStreamAndBacklogLimits) {
  Rig rig;
  auto listener = std::move(*rig.guest->listen(1019));
  // The backlog: 64 unaccepted streams, the 65th is refused busy.
  std::vector<UniqueFd> host;
  for (int i = 0; i < 64; ++i) {
    auto o = rig.host->open(1019);
    ASSERT_TRUE(o.socket.has_value()) << i;
    host.push_back(std::move(*o.socket));
  }
  EXPECT_EQ(*rig.host->open(1019).refused, guestlink::RefuseReason::busy);
  // Accepted streams leave the backlog; the guest holds at most 256 streams.
  std::vector<std::unique_ptr<Conn>> conns;
  while (conns.size() < 64) conns.push_back(std::move(*listener->accept(task::Context())));
  while (host.size() < 256) {
    auto o = rig.host->open(1019);
    ASSERT_TRUE(o.socket.has_value()) << host.size();
    host.push_back(std::move(*o.socket));
    conns.push_back(std::move(*listener->accept(task::Context())));
  }
  EXPECT_EQ(*rig.host->open(1019).refused, guestlink::RefuseReason::busy);
}

TEST(GuestLinkDevice, FindsThePortByNameWithoutUdev) {
  char tmpl[] = "/tmp/guestlink-dev-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ASSERT_EQ(std::system(("mkdir -p " + root + "/sys/class/virtio-ports/vport1p1 " + root + "/sys/class/virtio-ports/vport1p2 " + root + "/dev").c_str()), 0);
  ASSERT_EQ(std::system(("echo other > " + root + "/sys/class/virtio-ports/vport1p1/name; echo org.nimbar.guestlink > " + root + "/sys/class/virtio-ports/vport1p2/name").c_str()), 0);
  auto found = findGuestLinkDevice(root + "/dev", root + "/sys");
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(*found, root + "/dev/vport1p2");
  ASSERT_EQ(std::system(("rm -rf " + root).c_str()), 0);
}

}  // namespace
}  // namespace nimbar::guest::link

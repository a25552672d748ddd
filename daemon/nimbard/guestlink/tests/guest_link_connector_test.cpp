#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "daemon/nimbard/guestlink/guest_link_connector.h"
#include "daemon/nimbard/guestlink/tests/fake_guest.h"
#include "daemon/nimbard/guestlink/tests/loop.h"
#include "kit/guestlink/decoder.h"
#include "kit/guestlink/frame.h"

namespace nimbar::guestlink {
namespace {

using testing::eventually;
using testing::FakeGuest;
using testing::Loop;
using testing::openDescriptors;
using testing::socketPair;
using namespace std::chrono_literals;

std::string pattern(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string readExactly(int fd, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

void writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<std::size_t>(n);
  }
}

std::string readToEnd(Loop& loop, HalfClosableConnection& c) {
  std::string out;
  for (;;) {
    auto part = loop.run(c.read(1 << 16));
    if (part.empty()) return out;
    out += part;
  }
}

class Link {
 public:
  explicit Link(Duration limit = kConnectLimit) {
    auto [h, g] = socketPair();
    guest = std::make_unique<FakeGuest>(std::move(g));
    std::uint64_t next = 9000;
    host = std::make_unique<GuestLinkConnector>(loop.executor(), std::move(h), [next]() mutable { return next++; }, limit);
  }
  void up() {
    guest->start();
    ASSERT_TRUE(eventually([&] { return host->live(); }));
  }
  std::shared_ptr<HalfClosableConnection> connect(std::uint32_t port) { return loop.run(host->connectPort(port)); }
  std::string refusal(std::uint32_t port) {
    try {
      connect(port);
    } catch (const NimbarError& e) {
      EXPECT_EQ(e.code(), NimbarError::Code::invalidState);
      return e.message();
    }
    return "connected";
  }

  Loop loop;
  std::unique_ptr<FakeGuest> guest;
  std::unique_ptr<GuestLinkConnector> host;
};

TEST(GuestLinkConnector, RefusesAtOnceBeforeTheGuestsHelloAndTellsTheRefuseReason) {
  Link link;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link.refusal(1020), "The guest does not listen on vsock port 1020 yet: the guest link has no hello yet");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  link.up();
  link.guest->setAnswer(1018, FakeGuest::Answer::refuseBusy);
  EXPECT_EQ(link.refusal(1019), "The guest does not listen on vsock port 1019 yet: nothing listens on the port");
  EXPECT_EQ(link.refusal(1018),
            "The guest does not listen on vsock port 1018 yet: the guest is busy (too many streams, or the port's "
            "backlog is full)");
}

TEST(GuestLinkConnector, CarriesBytesBothWaysWithHalfClosesEachWay) {
  Link link;
  link.up();
  link.guest->setAnswer(1020, FakeGuest::Answer::accept);
  auto conn = link.connect(1020);
  UniqueFd guestEnd = link.guest->takeAccepted(1020);
  ASSERT_TRUE(guestEnd);

  const std::string up = pattern(3 << 20, 1), down = pattern(3 << 20, 2);
  std::string atGuest;
  std::thread guestSide([&] {
    writeAll(guestEnd.get(), down);
    ::shutdown(guestEnd.get(), SHUT_WR);  // the guest's eof; the other way keeps flowing
    atGuest = readExactly(guestEnd.get(), up.size() + 1);
  });
  auto writing = link.loop.spawn(conn->write(up));
  EXPECT_EQ(readToEnd(link.loop, *conn), down);
  ASSERT_EQ(writing.wait_for(20s), std::future_status::ready);
  writing.get();
  link.loop.run(conn->closeWrite());
  guestSide.join();
  EXPECT_EQ(atGuest, up);  // and then end of stream: nothing more came
  conn->close();
  EXPECT_TRUE(eventually([&] { return link.host->counters().openStreams == 0 && link.guest->streamCount() == 0; }));
}

TEST(GuestLinkConnector, FullClosesEndTheStreamEachWay) {
  Link link;
  link.up();
  link.guest->setAnswer(1021, FakeGuest::Answer::accept);

  // The host closes: the guest's socket ends after the bytes written before.
  auto a = link.connect(1021);
  UniqueFd ga = link.guest->takeAccepted(1021);
  link.loop.run(a->write("last words"));
  a->close();
  EXPECT_EQ(readExactly(ga.get(), 100), "last words");

  // The guest closes: the host reads what came, then end of stream.
  auto b = link.connect(1021);
  UniqueFd gb = link.guest->takeAccepted(1021);
  writeAll(gb.get(), "bye");
  gb.reset();
  EXPECT_EQ(readToEnd(link.loop, *b), "bye");
  EXPECT_TRUE(eventually([&] { return link.host->counters().openStreams == 0 && link.guest->streamCount() == 0; }));
}

TEST(GuestLinkConnector, AnAcceptAfterTheTimeLimitIsClosed) {
  Link link(50ms);
  link.up();
  link.guest->setAnswer(1022, FakeGuest::Answer::hold);
  EXPECT_EQ(link.refusal(1022), "The connection to vsock port 1022 did not answer in 30 seconds.");
  ASSERT_EQ(link.guest->heldCount(), 1u);
  link.guest->acceptHeld();
  UniqueFd late = link.guest->takeAccepted(1022);
  ASSERT_TRUE(late);
  EXPECT_EQ(readExactly(late.get(), 1), "");  // the host closed it
  EXPECT_TRUE(eventually([&] { return link.host->counters().openStreams == 0 && link.guest->streamCount() == 0; }));
}

TEST(GuestLinkConnector, AGuestRestartOrAResetEndsEveryStreamAndTheLinkComesBack) {
  Link link;
  link.up();
  link.guest->setAnswer(1020, FakeGuest::Answer::accept);
  std::vector<std::shared_ptr<HalfClosableConnection>> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(link.connect(1020));
  link.guest->restart();
  for (auto& c : conns) EXPECT_EQ(readToEnd(link.loop, *c), "");
  ASSERT_TRUE(eventually([&] { return link.host->live(); }));
  auto again = link.connect(1020);
  EXPECT_EQ(link.host->counters().resets, 1u);

  // The driver's reset (the port closed): the same, and the guest hears a fresh session.
  link.host->resetLink();
  EXPECT_EQ(readToEnd(link.loop, *again), "");
  ASSERT_TRUE(eventually([&] { return link.host->live(); }));
  EXPECT_GE(link.host->counters().resets, 2u);
  link.connect(1020)->close();
}

TEST(GuestLinkConnector, WithTheLinkGoneOpensAreRefusedAtOnce) {
  Link link;
  link.up();
  link.guest->setAnswer(1020, FakeGuest::Answer::accept);
  auto conn = link.connect(1020);
  link.guest.reset();  // closes the guest's end of the link
  EXPECT_EQ(readToEnd(link.loop, *conn), "");
  ASSERT_TRUE(eventually([&] { return !link.host->live(); }));
  EXPECT_EQ(link.refusal(1020), "The guest does not listen on vsock port 1020 yet: the guest link has no hello yet");
}

TEST(GuestLinkConnector, AStreamNobodyReadsFillsItsWindowWhileOthersGoOn) {
  Link link;
  link.up();
  link.guest->setAnswer(1019, FakeGuest::Answer::accept);
  link.guest->setAnswer(1020, FakeGuest::Answer::accept);
  auto stalled = link.connect(1019);
  UniqueFd stalledGuest = link.guest->takeAccepted(1019);
  auto control = link.connect(1020);
  UniqueFd controlGuest = link.guest->takeAccepted(1020);

  // The guest pours 4 MiB into a stream the host never reads: the window stops it.
  std::thread pour([&] {
    const std::string big(4 << 20, 's');
    std::size_t off = 0;
    while (off < big.size()) {
      const ssize_t n = ::send(stalledGuest.get(), big.data() + off, big.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  });
  for (int i = 0; i < 200; ++i) {
    const std::string ping = "ping " + std::to_string(i);
    writeAll(controlGuest.get(), ping);
    std::string got;
    while (got.size() < ping.size()) got += link.loop.run(control->read(64));
    ASSERT_EQ(got, ping);
    link.loop.run(control->write("pong"));
    ASSERT_EQ(readExactly(controlGuest.get(), 4), "pong");
  }
  stalled->close();  // ends the pour: the guest's socket is closed under it
  pour.join();
}

TEST(GuestLinkConnector, GuestGarbageResynchronises) {
  Link link;
  link.up();
  link.guest->setAnswer(1020, FakeGuest::Answer::accept);
  auto before = link.connect(1020);
  // A frame whose type is unknown, then random bytes: a fault, then the scan for a hello.
  std::string junk = {0, 0, 0, 5, 99, 0, 0, 0, 1};
  junk += pattern(5000, 3);
  link.guest->writeRaw(junk);
  EXPECT_EQ(readToEnd(link.loop, *before), "");
  ASSERT_TRUE(eventually([&] { return link.host->counters().linkFaults >= 1 && link.host->live(); }));
  auto after = link.connect(1020);
  UniqueFd g = link.guest->takeAccepted(1020);
  link.loop.run(after->write("fine"));
  // The stream opened before the fault may be queued first; take the newest.
  UniqueFd newest = link.guest->takeAccepted(1020, 100ms);
  EXPECT_EQ(readExactly((newest ? newest : g).get(), 4), "fine");
}

TEST(GuestLinkConnector, LeavesNoDescriptorBehind) {
  const int before = openDescriptors();
  {
    Link link;
    link.up();
    link.guest->setAnswer(1020, FakeGuest::Answer::accept);
    for (int i = 0; i < 20; ++i) {
      auto c = link.connect(1020);
      UniqueFd g = link.guest->takeAccepted(1020);
      if (i % 2) c->close();
      else g.reset();
      readToEnd(link.loop, *c);
    }
    ASSERT_TRUE(eventually([&] { return link.host->counters().openStreams == 0 && link.guest->streamCount() == 0; }));
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace nimbar::guestlink

namespace nimbar::guestlink {
namespace {

// The test plays the guest by hand: every byte it sends arrives in a recv of its own.
TEST(GuestLinkConnectorRaw, FramesSplitAtEveryByteStillArriveWhole) {
  testing::Loop loop;
  auto [h, g] = testing::socketPair();
  GuestLinkConnector host(loop.executor(), std::move(h), [n = std::uint64_t{9000}]() mutable { return n++; });
  auto sendSplit = [fd = g.get()](const std::string& bytes) {
    for (char c : bytes) ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1);
  };
  std::string junk = "\x01\x02 not a frame";
  std::string hello;
  appendFrame(hello, Frame::makeHello({55, 9000}));
  sendSplit(junk + hello);
  ASSERT_TRUE(testing::eventually([&] { return host.live(); }));

  auto pending = loop.spawn(host.connect(GuestPort::events));
  // Read the host's frames until its open arrives.
  Decoder decoder(Side::guest);
  std::string in;
  std::optional<Frame> open;
  char buf[4096];
  while (!open) {
    const ssize_t n = ::recv(g.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    std::string_view view(buf, static_cast<std::size_t>(n));
    for (;;) {
      Decoded d = decoder.next(view);
      if (auto* f = std::get_if<Frame>(&d); f && f->type == FrameType::open) open = *f;
      if (std::holds_alternative<NeedMore>(d)) break;
    }
  }
  EXPECT_EQ(open->port, 1022u);
  const std::string payload = pattern(70000, 9);
  std::string answer;
  appendFrame(answer, Frame::makeAccept(open->stream));
  appendFrame(answer, Frame::makeData(open->stream, payload.substr(0, 65536)));
  appendFrame(answer, Frame::makeData(open->stream, payload.substr(65536)));
  appendFrame(answer, Frame::makeEof(open->stream));
  std::thread guest([&] { sendSplit(answer); });
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto conn = pending.get();
  EXPECT_EQ(readToEnd(loop, *conn), payload);
  guest.join();
  EXPECT_EQ(host.counters().linkFaults, 0u);
}

}  // namespace
}  // namespace nimbar::guestlink

namespace nimbar::guestlink {
namespace {

TEST(GuestLinkConnectorSeam, TheDriversSeamGivesPlainSocketsAndResetsOnAPortClose) {
  testing::Loop loop;
  auto [h, g] = testing::socketPair();
  FakeGuest guest(std::move(g));
  std::shared_ptr<daemon::GuestLinkConnector> seam = makeGuestLinkConnector(loop.executor())(std::move(h));
  guest.setAnswer(1020, FakeGuest::Answer::accept);
  guest.start();
  auto* host = dynamic_cast<GuestLinkConnector*>(seam.get());
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(testing::eventually([&] { return host->live(); }));
  UniqueFd fd = loop.run(seam->connect(1020));
  UniqueFd guestEnd = guest.takeAccepted(1020);
  writeAll(fd.get(), "plain");
  EXPECT_EQ(readExactly(guestEnd.get(), 5), "plain");
  seam->guestPortChanged(true);  // opening changes nothing
  seam->guestPortChanged(false);
  char c;
  EXPECT_EQ(::read(fd.get(), &c, 1), 0);  // the reset ended the stream
  ASSERT_TRUE(testing::eventually([&] { return host->live(); }));
}

}  // namespace
}  // namespace nimbar::guestlink

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "kit/guestlink/endpoint.h"
#include "kit/guestlink/session.h"

namespace nimbar::guestlink {
namespace {

NonceSource counter(std::uint64_t first) {
  return [n = first]() mutable { return n++; };
}

// One end of an in-memory link: what it sent and what it told its local side.
struct End {
  End(Side side, std::uint64_t firstNonce, Limits limits = {}) : ep(side, counter(firstNonce), limits) {}
  Endpoint ep;
  Step step;
  std::string wire;              // bytes sent, not yet delivered
  std::vector<Frame> sent;       // every frame sent
  std::vector<Event> events;     // every event since the last take()

  Session& s() { return ep.session(); }
  void collect() {
    for (auto& f : step.send) appendFrame(wire, f);
    sent.insert(sent.end(), step.send.begin(), step.send.end());
    for (auto& e : step.events) events.push_back(std::move(e));
    step.clear();
  }
  template <class E>
  std::vector<E> take() {
    std::vector<E> out;
    std::vector<Event> rest;
    for (auto& e : events) {
      if (auto* x = std::get_if<E>(&e)) {
        out.push_back(std::move(*x));
      } else {
        rest.push_back(std::move(e));
      }
    }
    events = std::move(rest);
    return out;
  }
  std::size_t sentOf(FrameType t) const {
    std::size_t n = 0;
    for (const auto& f : sent) n += f.type == t;
    return n;
  }
};

struct Link {
  explicit Link(Limits guestLimits = {}) : host(Side::host, 100), guest(Side::guest, 200, guestLimits) {}
  End host;
  End guest;

  void start() {
    host.ep.start(host.step);
    host.collect();
    guest.ep.start(guest.step);
    guest.collect();
    pump();
  }
  // Delivers bytes both ways until nothing is in flight.
  void pump() {
    for (int round = 0; !host.wire.empty() || !guest.wire.empty(); ++round) {
      ASSERT_LT(round, 50) << "the ends keep answering each other";
      deliver(host, guest);
      deliver(guest, host);
    }
  }
  static void deliver(End& from, End& to) {
    const std::string bytes = std::move(from.wire);
    from.wire.clear();
    to.ep.receive(bytes, to.step);
    to.collect();
  }
  // Opens a stream from the host and lets the guest accept it.
  std::uint32_t openAccepted(std::uint32_t port = 1018) {
    auto id = host.s().open(port, host.step);
    EXPECT_TRUE(id.has_value());
    host.collect();
    pump();
    auto opened = guest.take<StreamOpened>();
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_TRUE(guest.s().accept(*id, guest.step));
    guest.collect();
    pump();
    EXPECT_EQ(host.take<StreamAccepted>().size(), 1u);
    return *id;
  }
  // Injects raw frames as if the peer of `to` had sent them.
  static void inject(End& to, std::vector<Frame> frames) {
    std::string bytes;
    for (auto& f : frames) appendFrame(bytes, f);
    to.ep.receive(bytes, to.step);
    to.collect();
  }
};

std::size_t dataBytes(const std::vector<StreamData>& v) {
  std::size_t n = 0;
  for (auto& d : v) n += d.bytes.size();
  return n;
}

TEST(GuestLinkSession, HandshakeNamesBothNoncesAndSettles) {
  Link l;
  l.start();
  EXPECT_TRUE(l.host.s().live());
  EXPECT_TRUE(l.guest.s().live());
  EXPECT_EQ(l.host.s().peerNonce(), l.guest.s().nonce());
  EXPECT_EQ(l.guest.s().peerNonce(), l.host.s().nonce());
  EXPECT_EQ(l.host.take<LinkLive>().size(), 1u);
  EXPECT_EQ(l.guest.take<LinkLive>().size(), 1u);
  EXPECT_LE(l.host.sentOf(FrameType::hello) + l.guest.sentOf(FrameType::hello), 4u);
  // The host may not open before the link is live.
  Session fresh(Side::host, counter(5));
  Step step;
  EXPECT_FALSE(fresh.open(1018, step).has_value());
}

TEST(GuestLinkSession, RecoversWhenTheFirstHelloIsLost) {
  for (Side lost : {Side::guest, Side::host}) {
    Link l;
    End& first = lost == Side::guest ? l.guest : l.host;
    End& second = lost == Side::guest ? l.host : l.guest;
    first.ep.start(first.step);
    first.collect();
    first.wire.clear();  // nobody read the port yet
    second.ep.start(second.step);
    second.collect();
    l.pump();
    EXPECT_TRUE(l.host.s().live());
    EXPECT_TRUE(l.guest.s().live());
    l.openAccepted();
  }
}

TEST(GuestLinkSession, OpensAcceptsAndRefusesWithEachReason) {
  Link l(Limits{2});
  l.start();
  const auto a = l.openAccepted(1018);
  // No listener: the guest's caller refuses.
  auto b = l.host.s().open(1019, l.host.step);
  l.host.collect();
  l.pump();
  ASSERT_EQ(l.guest.take<StreamOpened>().at(0).port, 1019u);
  EXPECT_TRUE(l.guest.s().refuse(*b, RefuseReason::noListener, l.guest.step));
  EXPECT_FALSE(l.guest.s().accept(*b, l.guest.step));  // answered already
  l.guest.collect();
  l.pump();
  auto refused = l.host.take<StreamRefused>();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].stream, *b);
  EXPECT_EQ(refused[0].reason, RefuseReason::noListener);
  EXPECT_EQ(l.host.s().find(*b), nullptr);
  // Over the stream limit: refused busy by the session itself.
  const auto c = l.openAccepted(1020);
  auto d = l.host.s().open(1021, l.host.step);
  l.host.collect();
  l.pump();
  EXPECT_TRUE(l.guest.take<StreamOpened>().empty());
  refused = l.host.take<StreamRefused>();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].stream, *d);
  EXPECT_EQ(refused[0].reason, RefuseReason::busy);
  // An id not above every id of this host session: refused as reused, the open stream untouched.
  for (std::uint32_t id : {a, *b - 1, *d}) {
    Link::inject(l.guest, {Frame::makeOpen(id, 1018)});
    ASSERT_FALSE(l.guest.sent.empty());
    EXPECT_EQ(l.guest.sent.back(), Frame::makeRefuse(id, RefuseReason::idReused));
  }
  EXPECT_NE(l.guest.s().find(a), nullptr);
  EXPECT_NE(l.guest.s().find(c), nullptr);
  EXPECT_EQ(l.guest.s().streamCount(), 2u);
}

TEST(GuestLinkSession, CreditRunsOutAndIsGrantedBackInBatches) {
  Link l;
  l.start();
  const auto id = l.openAccepted();
  std::size_t sent = 0;
  while (std::size_t n = l.host.s().sendable(id)) {
    ASSERT_TRUE(l.host.s().send(id, std::string(n, 'x'), l.host.step));
    sent += n;
  }
  EXPECT_EQ(sent, kWindowBytes);
  EXPECT_FALSE(l.host.s().send(id, "y", l.host.step));
  l.host.collect();
  l.pump();
  EXPECT_EQ(dataBytes(l.guest.take<StreamData>()), kWindowBytes);
  EXPECT_EQ(l.guest.s().find(id)->recvWindow, 0u);
  // Consuming less than a batch grants nothing; the batch grants it all.
  EXPECT_TRUE(l.guest.s().consumed(id, kCreditBatchBytes - 1, l.guest.step));
  EXPECT_TRUE(l.guest.step.send.empty());
  EXPECT_TRUE(l.guest.s().consumed(id, 1, l.guest.step));
  ASSERT_EQ(l.guest.step.send.size(), 1u);
  EXPECT_EQ(l.guest.step.send[0], Frame::makeCredit(id, kCreditBatchBytes));
  EXPECT_FALSE(l.guest.s().consumed(id, kWindowBytes, l.guest.step));  // more than was delivered
  l.guest.collect();
  l.pump();
  EXPECT_EQ(l.host.take<StreamCredit>().size(), 1u);
  EXPECT_EQ(l.host.s().sendable(id), kCreditBatchBytes);
  EXPECT_TRUE(l.guest.s().consumed(id, kWindowBytes - kCreditBatchBytes, l.guest.step));
  l.guest.collect();
  l.pump();
  EXPECT_EQ(l.host.s().find(id)->sendCredit, kWindowBytes);
  EXPECT_EQ(l.guest.s().find(id)->recvWindow, kWindowBytes);
}

TEST(GuestLinkSession, HalfCloseLetsTheOtherDirectionFlow) {
  Link l;
  l.start();
  const auto id = l.openAccepted();
  ASSERT_TRUE(l.host.s().send(id, "request", l.host.step));
  ASSERT_TRUE(l.host.s().eof(id, l.host.step));
  EXPECT_EQ(l.host.s().sendable(id), 0u);
  EXPECT_FALSE(l.host.s().eof(id, l.host.step));
  l.host.collect();
  l.pump();
  EXPECT_EQ(l.guest.take<StreamData>().at(0).bytes, "request");
  EXPECT_EQ(l.guest.take<StreamEof>().size(), 1u);
  // The reply flows after the host's half-close, and the guest still grants credit for it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.guest.s().send(id, std::string(kMaxDataBytes, 'r'), l.guest.step));
  l.guest.collect();
  l.pump();
  EXPECT_EQ(dataBytes(l.host.take<StreamData>()), 3 * kMaxDataBytes);
  ASSERT_TRUE(l.host.s().consumed(id, 3 * kMaxDataBytes, l.host.step));
  l.host.collect();
  l.pump();
  EXPECT_EQ(l.guest.s().sendable(id), kMaxDataBytes);
  EXPECT_EQ(l.guest.s().find(id)->sendCredit, kWindowBytes);
  ASSERT_TRUE(l.guest.s().eof(id, l.guest.step));
  ASSERT_TRUE(l.guest.s().close(id, l.guest.step));
  l.guest.collect();
  l.pump();
  auto closed = l.host.take<StreamClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].cause, CloseCause::peerClosed);
  EXPECT_EQ(l.host.sentOf(FrameType::close), 1u);  // answered once; the answer is dropped
  EXPECT_TRUE(l.guest.take<StreamClosed>().empty());
  EXPECT_EQ(l.host.s().streamCount(), 0u);
  EXPECT_EQ(l.guest.s().streamCount(), 0u);
}

TEST(GuestLinkSession, CrossingClosesAnswerEachOther) {
  Link l;
  l.start();
  const auto id = l.openAccepted();
  ASSERT_TRUE(l.host.s().close(id, l.host.step));
  ASSERT_TRUE(l.guest.s().close(id, l.guest.step));
  EXPECT_FALSE(l.guest.s().close(id, l.guest.step));
  l.host.collect();
  l.guest.collect();
  l.pump();
  EXPECT_EQ(l.host.sentOf(FrameType::close), 1u);
  EXPECT_EQ(l.guest.sentOf(FrameType::close), 1u);
  EXPECT_TRUE(l.host.take<StreamClosed>().empty());
  EXPECT_TRUE(l.guest.take<StreamClosed>().empty());
}

TEST(GuestLinkSession, FramesForClosedOrUnknownStreamsAreDropped) {
  Link l;
  l.start();
  const auto id = l.openAccepted();
  ASSERT_TRUE(l.guest.s().close(id, l.guest.step));
  l.guest.collect();
  l.guest.events.clear();
  l.host.events.clear();
  const std::size_t before = l.guest.sent.size();
  for (std::uint32_t stream : {id, id + 1, 0xffffffffu}) {
    Link::inject(l.guest, {Frame::makeData(stream, "x"), Frame::makeCredit(stream, 1), Frame::makeEof(stream),
                           Frame::makeClose(stream)});
  }
  Link::inject(l.host, {Frame::makeData(id + 7, "x"), Frame::makeAccept(id + 7), Frame::makeClose(id + 7)});
  EXPECT_EQ(l.guest.sent.size(), before);
  EXPECT_TRUE(l.guest.events.empty());
  EXPECT_TRUE(l.host.events.empty());
  EXPECT_EQ(l.host.sentOf(FrameType::close), 0u);
}

TEST(GuestLinkSession, AStreamFaultClosesThatStreamOnly) {
  struct Case {
    const char* name;
    bool toGuest;
    bool acceptFirst;
    std::vector<Frame> (*frames)(std::uint32_t);
    CloseCause cause;
  };
  const Case cases[] = {
      {"data beyond credit", true, true,
       [](std::uint32_t id) {
         std::vector<Frame> f(4, Frame::makeData(id, std::string(kMaxDataBytes, 'x')));
         f.push_back(Frame::makeData(id, "!"));
         return f;
       },
       CloseCause::dataBeyondCredit},
      {"data before accept", true, false, [](std::uint32_t id) { return std::vector{Frame::makeData(id, "x")}; },
       CloseCause::dataBeforeAccept},
      {"data after eof", false, true,
       [](std::uint32_t id) { return std::vector{Frame::makeEof(id), Frame::makeData(id, "x")}; },
       CloseCause::dataAfterEof},
      {"credit beyond the window", false, true,
       [](std::uint32_t id) { return std::vector{Frame::makeCredit(id, 1)}; }, CloseCause::creditBeyondWindow},
      {"accept twice", false, true, [](std::uint32_t id) { return std::vector{Frame::makeAccept(id)}; },
       CloseCause::unexpectedAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    l.start();
    const auto other = l.openAccepted();
    std::uint32_t id = 0;
    if (c.acceptFirst) {
      id = l.openAccepted();
    } else {
      id = *l.host.s().open(1018, l.host.step);
      l.host.collect();
      l.pump();
    }
    End& to = c.toGuest ? l.guest : l.host;
    End& from = c.toGuest ? l.host : l.guest;
    to.events.clear();
    Link::inject(to, c.frames(id));
    auto closed = to.take<StreamClosed>();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].stream, id);
    EXPECT_EQ(closed[0].cause, c.cause);
    EXPECT_FALSE(describe(c.cause).empty());
    EXPECT_EQ(to.sent.back(), Frame::makeClose(id));
    l.pump();
    EXPECT_EQ(from.take<StreamClosed>().at(0).cause, CloseCause::peerClosed);
    EXPECT_EQ(l.host.s().find(id), nullptr);
    EXPECT_EQ(l.guest.s().find(id), nullptr);
    // The other stream still carries data.
    to.events.clear();
    ASSERT_TRUE(from.s().send(other, "still here", from.step));
    from.collect();
    l.pump();
    EXPECT_EQ(to.take<StreamData>().at(0).bytes, "still here");
  }
}

TEST(GuestLinkSession, ANewPeerNonceResetsEveryStreamAndIsAnswered) {
  Link l;
  l.start();
  l.openAccepted();
  l.openAccepted();
  const auto guestNonce = l.guest.s().nonce();
  // The daemon's end restarts: fresh nonce, ids start over.
  l.host.s().restart(l.host.step);
  l.host.collect();
  EXPECT_EQ(l.host.take<StreamsReset>().size(), 1u);
  l.pump();
  EXPECT_EQ(l.guest.take<StreamsReset>().size(), 1u);
  EXPECT_EQ(l.guest.s().streamCount(), 0u);
  EXPECT_EQ(l.guest.s().nonce(), guestNonce);
  EXPECT_EQ(l.guest.s().peerNonce(), l.host.s().nonce());
  EXPECT_TRUE(l.host.s().live());
  const auto id = l.openAccepted();
  EXPECT_EQ(id, 1u);
  // A known nonce that does not name ours is answered, and nothing is reset.
  const std::size_t hellos = l.guest.sentOf(FrameType::hello);
  Link::inject(l.guest, {Frame::makeHello({l.host.s().nonce(), 0})});
  EXPECT_EQ(l.guest.sentOf(FrameType::hello), hellos + 1);
  EXPECT_EQ(l.guest.sent.back().hello, (Hello{l.guest.s().nonce(), l.host.s().nonce()}));
  EXPECT_NE(l.guest.s().find(id), nullptr);
  // One that names ours is not.
  Link::inject(l.guest, {Frame::makeHello({l.host.s().nonce(), l.guest.s().nonce()})});
  EXPECT_EQ(l.guest.sentOf(FrameType::hello), hellos + 1);
}

TEST(GuestLinkSession, ALinkFaultResynchronisesBothEnds) {
  Link l;
  l.start();
  const auto id = l.openAccepted();
  const auto oldNonce = l.guest.s().nonce();
  // A corrupt frame towards the guest, with data frames of the old session behind it.
  ASSERT_TRUE(l.host.s().send(id, "before", l.host.step));
  l.host.collect();
  l.host.wire += std::string("\x00\x00\x00\x05\x63", 5) + std::string(20, '\xee');
  ASSERT_TRUE(l.host.s().send(id, "after", l.host.step));
  l.host.collect();
  l.pump();
  EXPECT_EQ(l.guest.take<StreamData>().size(), 1u);  // "before" only
  ASSERT_EQ(l.guest.take<LinkFault>().size(), 1u);
  EXPECT_EQ(l.guest.take<StreamsReset>().size(), 1u);
  EXPECT_EQ(l.host.take<StreamsReset>().size(), 1u);
  EXPECT_NE(l.guest.s().nonce(), oldNonce);
  EXPECT_TRUE(l.guest.s().live());
  EXPECT_TRUE(l.host.s().live());
  EXPECT_EQ(l.host.s().peerNonce(), l.guest.s().nonce());
  l.openAccepted();
}

TEST(GuestLinkSession, AStartBehindHalfAFrameFindsTheHello) {
  Link l;
  // What a predecessor left in the port, then the new session.
  l.host.wire = encodeFrame(Frame::makeData(9, std::string(1000, 'p'))).substr(0, 600);
  l.start();
  EXPECT_TRUE(l.host.s().live());
  EXPECT_TRUE(l.guest.s().live());
  EXPECT_TRUE(l.guest.take<LinkFault>().empty());
  l.openAccepted();
}

TEST(GuestLinkSession, WhileWaitingForItsHelloASideDropsEverythingElse) {
  Link l;
  l.start();
  const auto id = l.openAccepted();
  l.guest.s().restart(l.guest.step);
  l.guest.collect();
  l.guest.wire.clear();  // its hello is lost: the host still thinks the old session runs
  l.guest.events.clear();
  ASSERT_TRUE(l.host.s().send(id, "stale", l.host.step));
  auto late = l.host.s().open(1018, l.host.step);
  ASSERT_TRUE(late.has_value());
  l.host.collect();
  l.pump();
  EXPECT_TRUE(l.guest.events.empty());
  EXPECT_FALSE(l.guest.s().live());
  // A hello that names the guest's fresh nonce ends the wait.
  Link::inject(l.guest, {Frame::makeHello({l.host.s().nonce(), l.guest.s().nonce()})});
  EXPECT_TRUE(l.guest.s().live());
  l.pump();
  EXPECT_EQ(l.host.take<StreamsReset>().size(), 1u);
}

}  // namespace
}  // namespace nimbar::guestlink

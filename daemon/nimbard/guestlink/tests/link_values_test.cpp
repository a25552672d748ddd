#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "daemon/nimbard/guestlink/guest_channel_values.h"
#include "daemon/nimbard/guestlink/link_values.h"
#include "daemon/nimbard/guestlink/telemetry_clock.h"

namespace nimbar::guestlink {
namespace {

using namespace std::chrono_literals;

TEST(GuestChannelValues, SettingsAndRateLimitClamp) {
  const GuestChannelSettings zero(60s, 30s, 1s, 100ms, 0, 100ms, RateLimit::perVM, 8, 0);
  EXPECT_EQ(zero.inboundLimit, 1);
  EXPECT_EQ(zero.ackEvery, 0);
  EXPECT_EQ(GuestChannelSettings(60s, 30s, 1s, 100ms, 64, 100ms, RateLimit::perVM, 8, -5).inboundLimit, 1);
  EXPECT_EQ(GuestChannelSettings(), GuestChannelSettings(60s));

  EXPECT_EQ(RateLimit(0, 0, 0, 0), (RateLimit{1, 1, 1, 1048576}));
  const RateLimit& d = RateLimit::perVM;
  EXPECT_EQ(d.messagesPerSecond, 1000);
  EXPECT_EQ(d.messageBurst, 2000);
  EXPECT_EQ(d.bytesPerSecond, 8388608);
  EXPECT_EQ(d.byteBurst, 16777216);
}

TEST(GuestChannelValues, NoResponseReasonTextsAreExact) {
  EXPECT_EQ(noResponseReasonFrom("noHello"), NoResponseReason::noHello);
  EXPECT_EQ(noResponseReasonFrom("heartbeatSilent"), NoResponseReason::heartbeatSilent);
  EXPECT_EQ(noResponseReasonFrom("nohello"), std::nullopt);
  EXPECT_EQ(noResponseReasonFrom("HeartbeatSilent"), std::nullopt);
  EXPECT_EQ(toText(NoResponseReason::heartbeatSilent), "heartbeatSilent");
  EXPECT_EQ(GuestResponse::noResponse(NoResponseReason::noHello), GuestResponse::noResponse(NoResponseReason::noHello));
  EXPECT_NE(GuestResponse::noResponse(NoResponseReason::noHello),
            GuestResponse::noResponse(NoResponseReason::heartbeatSilent));
}

TEST(GuestChannelValues, NoticeTexts) {
  GuestHello a, b;
  a.guestInstanceId = "i-1";
  b.guestInstanceId = "i-2";
  const std::string tail =
      " of the guest never arrived: the guest could not keep them while no control connection was open.";
  const struct {
    GuestChannelNotice notice;
    std::string text;
  } cases[] = {
      {notices::AnswersLost{{5, 5}}, "Answer 5" + tail},
      {notices::AnswersLost{{5, 9}}, "Answers 5 to 9" + tail},
      {notices::StreamCutShort{GuestPort::events, "a frame (cut) short"},
       "The connection on vsock port 1022 ended inside a frame (a frame (cut) short). The host connects again."},
      {notices::GuestRestarted{a, b},
       "The guest agent restarted within this boot: instance i-1 ended and i-2 said hello. Its events start again "
       "from sequence 1."},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.notice), c.text);
}

TEST(GuestChannelValues, DefaultHandlersAcceptEverything) {
  GuestChannelHandlers h;
  h.record(records::Responding{});
  h.stepOutput(StepOutput{});
  h.eventGap({1, 2});
  h.notice(notices::AnswersLost{{1, 1}});
  EXPECT_EQ(GuestChannelRecord(records::EventGap{{2, 4}}), GuestChannelRecord(records::EventGap{{2, 4}}));
  EXPECT_NE(GuestChannelRecord(records::EventGap{{2, 4}}), GuestChannelRecord(records::EventGap{{2, 5}}));
}

using Case = EventIngest::Outcome::Case;

TEST(EventIngest, AcceptsInOrderReportsGapsAndCountsDuplicates) {
  EventIngest ingest;
  auto r1 = ingest.receive(1, 0s);
  EXPECT_EQ(r1.outcome.state, Case::accepted);
  EXPECT_TRUE(r1.startsTimer);
  auto r5 = ingest.receive(5, 0s);
  EXPECT_EQ(r5.outcome, (EventIngest::Outcome{Case::acceptedAfterGap, {2, 4}}));
  EXPECT_FALSE(r5.startsTimer);
  EXPECT_EQ(ingest.lastSequence(), 5);
  EXPECT_EQ(ingest.receive(3, 0s).outcome.state, Case::duplicate);
  EXPECT_EQ(ingest.unacknowledged(), 3);
  EXPECT_EQ(EventIngest().receive(0, 0s).outcome.state, Case::duplicate);
}

TEST(EventIngest, AcknowledgesAfterEveryNthEventOrAtTheDeadline) {
  EventIngest batch(64);
  for (int i = 1; i < 64; ++i) EXPECT_FALSE(batch.receive(i, 0s).acknowledgement);
  auto r = batch.receive(64, 0s);
  ASSERT_TRUE(r.acknowledgement);
  EXPECT_EQ(r.acknowledgement->sequence, 64);
  EXPECT_FALSE(r.startsTimer);
  EXPECT_EQ(batch.unacknowledged(), 0);
  EXPECT_FALSE(batch.ackDeadline());

  EventIngest every(0);
  EXPECT_EQ(every.receive(1, 0s).acknowledgement->sequence, 1);

  EventIngest timed;
  timed.receive(7, 10s);
  EXPECT_FALSE(timed.acknowledgementIfDue(10s + 50ms));
  auto due = timed.acknowledgementIfDue(10s + 100ms);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->sequence, 7);
  EXPECT_FALSE(timed.acknowledgementIfDue(20s));

  timed.receive(8, 30s);
  timed.connectionEnded();
  EXPECT_FALSE(timed.acknowledgementIfDue(40s));
  EXPECT_EQ(timed.lastSequence(), 8);
}

TEST(HeartbeatMonitor, AgesFromTheLastHeartbeatOrReset) {
  HeartbeatMonitor fresh;
  EXPECT_FALSE(fresh.age(100s));
  EXPECT_FALSE(fresh.isSilent(100s, 0s));

  HeartbeatMonitor m;
  m.reset(10s);
  EXPECT_EQ(m.age(9s), 0s);
  EXPECT_EQ(m.age(40s), 30s);
  EXPECT_TRUE(m.isSilent(40s, 30s));
  EXPECT_FALSE(m.isSilent(40s - 100ms, 30s));

  GuestHeartbeat beat;
  beat.sequence = 7;
  beat.time = 999;
  m.record(beat, 12s);
  EXPECT_EQ(m.lastSequence(), 7);
  EXPECT_EQ(m.received(), 1);
  EXPECT_EQ(m.lastSeen(), 12s);
}

TEST(RateLimiter, BurstsThenWaitsForTheDebt) {
  RateLimiter l;
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(l.reserve(0, 5s), 0s) << i;
  EXPECT_EQ(l.reserve(0, 5s), 1ms);

  RateLimiter bytes;
  EXPECT_EQ(bytes.reserve(16777216, 0s), 0s);
  EXPECT_EQ(bytes.reserve(16777216, 0s), 2s);

  RateLimiter refill;
  for (int i = 0; i < 1500; ++i) refill.reserve(0, 1s);
  refill.reserve(0, 1s + 500ms);
  EXPECT_DOUBLE_EQ(refill.messageTokens(), 999);  // 500 - 1 + 500
  refill.reserve(0, 100s);
  EXPECT_DOUBLE_EQ(refill.messageTokens(), 1999);  // never above the burst before the charge

  RateLimiter negative;
  negative.reserve(-5, 0s);
  EXPECT_DOUBLE_EQ(negative.byteTokens(), 16777216);
  EXPECT_DOUBLE_EQ(negative.messageTokens(), 1999);
  EXPECT_GT(RateLimiter().reserve(INT64_MAX, 0s), 1000s);  // huge, and no overflow
}

TEST(RateLimiter, HeadroomMeansBothBucketsHalfFull) {
  RateLimiter l;
  EXPECT_TRUE(l.hasHeadroom());
  for (int i = 0; i < 1001; ++i) l.reserve(0, 0s);
  EXPECT_FALSE(l.hasHeadroom());
  l.reserve(0, 2s);
  EXPECT_TRUE(l.hasHeadroom());
}

TEST(TelemetryClock, ManualSleepEndsWhenTheClockReachesItsDeadline) {
  ManualTelemetryClock clock(10s);
  asio::io_context io;
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await clock.sleep(5s);
    woke = true;
  }, asio::detached);
  io.run_for(5ms);
  EXPECT_FALSE(woke);
  clock.advance(5s);
  io.run();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now(), 15s);

  SuspendingTelemetryClock live;
  const auto before = live.now();
  asio::io_context io2;
  asio::co_spawn(io2, live.sleep(2ms), asio::detached);
  io2.run();
  EXPECT_GE(live.now() - before, 2ms);
}

}  // namespace
}  // namespace nimbar::guestlink

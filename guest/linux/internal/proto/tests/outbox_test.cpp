#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "guest/linux/internal/link/conn.h"
#include "guest/linux/internal/proto/control.h"
#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/proto/outbox.h"
#include "guest/linux/internal/task/context.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::proto {
namespace {

using namespace std::chrono_literals;

GuestEventMessage output(std::string data, std::int64_t index = 0) {
  StepOutput s;
  s.index = index;
  s.stream = StepOutputStream::stdout;
  s.data = Bytes(reinterpret_cast<const std::byte*>(data.data()), reinterpret_cast<const std::byte*>(data.data() + data.size()));
  return GuestEventMessage{0, s};
}

// The host's side of an events connection: reads the events the outbox writes.
struct Host {
  std::shared_ptr<link::Conn> guest;
  std::unique_ptr<link::Conn> host;
  std::optional<Reader> reader;
  Host() {
    auto pair = link::socketPair();
    guest = std::make_shared<link::Conn>(std::move(pair->first), link::PeerAddress{});
    host = std::make_unique<link::Conn>(std::move(pair->second), link::PeerAddress{});
    reader.emplace(Reader::json(*host));
  }
  std::int64_t nextSequence() {
    auto f = reader->readFrame();
    if (!f) {
      ADD_FAILURE() << f.error().text();
      return -1;
    }
    return GuestEventMessage::decode(*f).sequence;
  }
};

TEST(GuestOutbox, NumbersEventsAndSkipsRefusedOnes) {
  Outbox box;
  auto bad = box.send(output(""));
  EXPECT_EQ(bad.sequence, 0);
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->text(), "refused a vsock message (events, guest to host, stepOutput): \"data\" is 0 bytes, outside 1 to 65536");
  EXPECT_EQ(box.send(output("a")).sequence, 1);
  EXPECT_EQ(box.send(output("b")).sequence, 2);
  EXPECT_EQ(box.lastSequence(), 2);
  EXPECT_EQ(box.pending(), 2u);
}

TEST(GuestOutbox, ReplaysHeldEventsInOrderBeforeLaterOnes) {
  Outbox box;
  for (int i = 0; i < 3; ++i) (void)box.send(output("x"));
  Host h;
  auto detach = box.attach(h.guest);
  ASSERT_TRUE(detach.ok());
  EXPECT_TRUE(box.attached());
  (void)box.send(output("y"));
  for (std::int64_t want = 1; want <= 4; ++want) EXPECT_EQ(h.nextSequence(), want);
  // A second attach is refused and the first keeps receiving.
  Host other;
  auto again = box.attach(other.guest);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(ErrAttached()));
  (void)box.send(output("z"));
  EXPECT_EQ(h.nextSequence(), 5);
  // A stale detach leaves a newer attachment in place.
  (*detach)();
  EXPECT_FALSE(box.attached());
  auto second = box.attach(other.guest);
  ASSERT_TRUE(second.ok());
  (*detach)();
  EXPECT_TRUE(box.attached());
}

TEST(GuestOutbox, AcknowledgementsReleaseHeldEvents) {
  Outbox box;
  EXPECT_TRUE(box.acknowledge(0).ok());
  for (int i = 0; i < 3; ++i) (void)box.send(output("x"));
  EXPECT_TRUE(box.acknowledge(2).ok());
  EXPECT_EQ(box.pending(), 1u);
  EXPECT_TRUE(box.acknowledge(1).ok());
  EXPECT_EQ(box.pending(), 1u);
  auto future = box.acknowledge(4);
  ASSERT_FALSE(future.ok());
  EXPECT_EQ(future.error().text(),
            "refused a vsock message (events, host to guest, ack): acknowledges event 4, but the last event sent is 3");
  EXPECT_FALSE(box.acknowledge(-1).ok());
}

TEST(GuestOutbox, DropsTheOldestAboveTheBudgetButNeverTheNewest) {
  auto first = output("0123456789");
  first.sequence = 1;
  const auto one = marshalFrame(first)->size();
  Outbox box(one + one / 2);
  (void)box.send(output("0123456789"));
  (void)box.send(output("0123456789"));
  EXPECT_EQ(box.pending(), 1u);
  EXPECT_EQ(box.dropped(), 1u);
  Outbox tiny(1);
  (void)tiny.send(output("0123456789"));
  EXPECT_EQ(tiny.pending(), 1u);
}

TEST(GuestOutbox, ReadsAcknowledgementsUntilTheHostCloses) {
  Outbox box;
  for (int i = 0; i < 3; ++i) (void)box.send(output("x"));
  Host h;
  ASSERT_TRUE(box.attach(h.guest).ok());
  auto reading = std::async(std::launch::async, [&] { return box.readAcks(*h.guest); });
  const auto ack = EventAcknowledgement{3}.frame().encoded();
  ASSERT_TRUE(h.host->write(asText(ack), 1s).ok());
  ASSERT_TRUE(h.host->shutdownWrite().ok());
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reading.get().ok());
  EXPECT_EQ(box.pending(), 0u);
}

TEST(GuestOutbox, AConnectionNobodyReadsCannotHoldTheSenderPastTheDeadline) {
  Outbox box(OutboxLimit, 100ms);
  Host h;  // the host never reads
  ASSERT_TRUE(box.attach(h.guest).ok());
  const std::string chunk(60000, 'x');
  const auto start = std::chrono::steady_clock::now();
  std::optional<result::Error> failure;
  std::int64_t failedSequence = 0;
  // The socket's buffer fills; the send that finds it full fails within the deadline.
  for (int i = 0; i < 1000 && !failure; ++i) {
    auto sent = box.send(output(chunk));
    if (sent.error) {
      failure = sent.error;
      failedSequence = sent.sequence;
    }
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->is(link::ErrWriteTimeout())) << failure->text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(box.attached());
  // Sending goes on without a connection, and a new host gets every held event again.
  EXPECT_FALSE(box.send(output("later")).error.has_value());
  Host next;
  auto reading = std::async(std::launch::async, [&] {
    std::vector<std::int64_t> seen;
    for (std::int64_t i = 1; i <= failedSequence + 1; ++i) seen.push_back(next.nextSequence());
    return seen;
  });
  ASSERT_TRUE(box.attach(next.guest).ok());
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  const auto seen = reading.get();
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), failedSequence + 1);
}

}  // namespace
}  // namespace nimbar::guest::proto

#include "guest/linux/internal/run/terminal_hub.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/proto/terminal.h"

namespace nimbar::guest::run {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

Bytes bytes(std::string_view s) { return toBytes(s); }

// A terminal connection: the guest's end as a Conn, the host's end read frame by frame.
struct Channel {
  Channel() {
    auto pair = link::socketPair();
    guest = std::make_shared<link::Conn>(std::move(pair->first), link::PeerAddress{});
    host = std::make_unique<link::Conn>(std::move(pair->second), link::PeerAddress{});
    reader.emplace(proto::Reader::terminal(*host));
  }
  TerminalFrame next() {
    auto f = reader->readFrame();
    EXPECT_TRUE(f.ok()) << f.error().text();
    return *proto::DecodeTerminalFrame(*f, TerminalDirection::fromGuest);
  }
  std::shared_ptr<link::Conn> guest;
  std::unique_ptr<link::Conn> host;
  std::optional<proto::Reader> reader;
};

// Runs the hub's delivery loop for one connection on a thread of its own.
struct Delivery {
  Delivery(hub& h, std::shared_ptr<link::Conn> c) : conn(std::move(c)) {
    h.attach(conn);
    thread = std::thread([&h, c = conn] { h.write(c); });
  }
  ~Delivery() {
    if (thread.joinable()) thread.join();
  }
  std::shared_ptr<link::Conn> conn;
  std::thread thread;
};

TEST(Hub, HoldsOutputUntilAConnectionAttachesAndDeliversInOrder) {
  std::vector<std::string> logs;
  hub h(10, [&](const std::string& l) { logs.push_back(l); });
  ASSERT_TRUE(h.push(1, bytes("0123456789ABCDEF")));  // larger than the limit, nothing held: accepted
  auto second = std::async(std::launch::async, [&] { return h.push(6, bytes("x")); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "waits for room";
  Channel ch;
  Delivery d(h, ch.guest);
  EXPECT_EQ(ch.next(), TerminalFrame::data(bytes("0123456789ABCDEF")));
  EXPECT_TRUE(second.get());
  EXPECT_EQ(ch.next(), TerminalFrame::stderrOutput(bytes("x")));
  h.finish(3, 0);
  EXPECT_EQ(ch.next(), TerminalFrame::exit(3, 0));
  EXPECT_TRUE(h.waitExitWritten(5s));
  h.detach(ch.guest);
  EXPECT_TRUE(logs.empty());
}

TEST(Hub, ShutdownFailsPushesButTheExitFrameStillGoes) {
  hub h(4, nullptr);
  ASSERT_TRUE(h.push(1, bytes("abcd")));
  auto waiting = std::async(std::launch::async, [&] { return h.push(1, bytes("e")); });
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  h.shutdown();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(h.push(1, bytes("f")));
  h.finish(0, 9);
  EXPECT_FALSE(h.waitExitWritten(10ms));
  Channel ch;
  Delivery d(h, ch.guest);
  EXPECT_EQ(ch.next(), TerminalFrame::exit(0, 9)) << "exactly the exit frame";
  EXPECT_TRUE(h.waitExitWritten(5s));
  h.detach(ch.guest);
}

TEST(Hub, AFailedWriteKeepsTheFrameForTheNextConnection) {
  std::vector<std::string> logs;
  std::mutex mu;
  hub h(1 << 20, [&](const std::string& l) {
    std::lock_guard lock(mu);
    logs.push_back(l);
  });
  ASSERT_TRUE(h.push(1, bytes("kept")));
  {
    Channel dead;
    dead.host.reset();  // the host went: the write fails
    h.attach(dead.guest);
    h.write(dead.guest);  // returns after the failure
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_THAT(logs[0], ::testing::StartsWith("terminal channel: write failed, output kept: "));
  }
  Channel ch;
  Delivery d(h, ch.guest);
  EXPECT_EQ(ch.next(), TerminalFrame::data(bytes("kept")));
  h.detach(ch.guest);
}

TEST(Hub, AHostThatReadsNothingRunsIntoTheWriteDeadline) {
  // A host that takes nothing fails the write at the deadline (10 s by default) instead of
  // holding the hub's writer for good.
  hub h(1 << 22, nullptr, 200ms);
  Channel ch;
  int small = 4096;
  ASSERT_EQ(::setsockopt(ch.guest->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(ch.host->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::string big(60000, 'z');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(h.push(1, bytes(big)));
  h.attach(ch.guest);
  auto start = std::chrono::steady_clock::now();
  h.write(ch.guest);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Hub, DetachOfAnotherConnectionChangesNothing) {
  hub h(1 << 20, nullptr);
  Channel a, b;
  h.attach(a.guest);
  h.detach(b.guest);
  h.write(b.guest);  // not attached: returns at once
  ASSERT_TRUE(h.push(1, bytes("to a")));
  std::thread t([&] { h.write(a.guest); });
  EXPECT_EQ(a.next(), TerminalFrame::data(bytes("to a")));
  h.detach(a.guest);
  t.join();
}

TEST(InputQueue, WritesWhatCameBeforeTheEndThenEndsOnce) {
  auto q = std::make_shared<inputQueue>(8);
  std::string written;
  int ends = 0;
  q->push(bytes("abc"));
  q->push(bytes("defgh"));
  auto blocked = std::async(std::launch::async, [&] { q->push(bytes("i")); });
  EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
  std::thread writer([&] {
    q->run([&](std::string_view b) -> result::Status {
      written += b;
      return {};
    }, [&] { ++ends; });
  });
  blocked.get();
  q->end();
  writer.join();
  q->push(bytes("late"));
  EXPECT_EQ(written, "abcdefghi");
  EXPECT_EQ(ends, 1);
}

TEST(InputQueue, AFailedWriteOrACloseEndsWithoutEndingTheInput) {
  inputQueue q(100);
  q.push(bytes("a"));
  q.push(bytes("b"));
  int ends = 0;
  int writes = 0;
  q.run([&](std::string_view) -> result::Status {
    ++writes;
    return result::Error("broken pipe");
  }, [&] { ++ends; });
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(ends, 0);

  auto q2 = std::make_shared<inputQueue>(100);
  intake in(q2, 100);
  in.data(bytes("x"));
  in.close();
  in.end();  // ignored once closed
  q2->run([](std::string_view) -> result::Status { return {}; }, [&] { ++ends; });
  EXPECT_EQ(ends, 0) << "closing the intake closes its queue";
}

TEST(Intake, HandsItemsOnInOrderWithinTwoLimits) {
  auto q = std::make_shared<inputQueue>(4);
  intake in(q, 4);
  for (std::string_view piece : {"ab", "cd", "ef", "gh"}) in.data(bytes(piece));
  auto waiting = std::async(std::launch::async, [&] { in.data(bytes("ij")); });
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout) << "both buffers are full";
  std::string written;
  std::atomic<int> ends = 0;
  std::thread writer([&] {
    q->run([&](std::string_view b) -> result::Status {
      written += b;
      return {};
    }, [&] { ++ends; });
  });
  waiting.get();
  in.end();
  writer.join();
  EXPECT_EQ(written, "abcdefghij");
  EXPECT_EQ(ends, 1);
}

}  // namespace
}  // namespace nimbar::guest::run

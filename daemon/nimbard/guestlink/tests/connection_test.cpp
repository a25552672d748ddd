#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "daemon/nimbard/guestlink/connect_race.h"
#include "daemon/nimbard/guestlink/file_descriptor_connection.h"
#include "daemon/nimbard/guestlink/tests/loop.h"

namespace nimbar::guestlink {
namespace {

using testing::eventually;
using testing::Loop;
using testing::openDescriptors;
using testing::socketPair;
using namespace std::chrono_literals;

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(FileDescriptorConnection, ReadsOneRecvAndEmptyMeansEndOfStream) {
  Loop loop;
  auto [a, b] = socketPair();
  auto c = FileDescriptorConnection::adopting(loop.executor(), std::move(a));
  ASSERT_EQ(::write(b.get(), "abcdef", 6), 6);
  EXPECT_EQ(loop.run(c->read(0)), "");
  EXPECT_EQ(loop.run(c->read(-3)), "");
  EXPECT_EQ(loop.run(c->read(4)), "abcd");
  EXPECT_EQ(loop.run(c->read(100)), "ef");
  ::shutdown(b.get(), SHUT_WR);
  EXPECT_EQ(loop.run(c->read(100)), "");
  EXPECT_EQ(loop.run(c->read(100)), "");
  // The other direction still works after the peer's half-close.
  loop.run(c->write("back"));
  char buf[8];
  EXPECT_EQ(::read(b.get(), buf, sizeof buf), 4);
}

TEST(FileDescriptorConnection, CloseWakesABlockedReadAndReleasesOnceAfterIt) {
  Loop loop;
  for (int round = 0; round < 20; ++round) {
    auto [a, b] = socketPair();
    std::atomic<int> closes{0};
    const int fd = a.release();
    auto c = FileDescriptorConnection::make(loop.executor(), fd, [&closes, fd] {
      ++closes;
      ::close(fd);
    });
    auto pending = loop.spawn(c->read(100));
    std::thread closer([&] { c->close(); });
    std::thread again([&] { c->close(); });
    closer.join();
    again.join();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), "");
    EXPECT_TRUE(eventually([&] { return closes.load() == 1; }));
    EXPECT_EQ(loop.run(c->read(100)), "");
    c.reset();
    EXPECT_EQ(closes.load(), 1);
  }
}

TEST(FileDescriptorConnection, AfterCloseWritesFailWithTheBrokenPipeText) {
  Loop loop;
  auto [a, b] = socketPair();
  auto c = FileDescriptorConnection::adopting(loop.executor(), std::move(a));
  c->close();
  loop.run(c->write(""));
  try {
    loop.run(c->write("x"));
    FAIL() << "a write after close succeeded";
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::internal);
    EXPECT_EQ(e.message(), "Writing to a guest channel failed: Broken pipe.");
  }
  loop.run(c->closeWrite());
  EXPECT_EQ(FileDescriptorConnection::failure("Reading from", EBADF).message(),
            "Reading from a guest channel failed: Bad file descriptor.");
}

TEST(FileDescriptorConnection, LargeAndConcurrentWritesArriveWholeAndNeverInterleave) {
  Loop loop;
  auto [a, b] = socketPair();
  auto c = FileDescriptorConnection::adopting(loop.executor(), std::move(a));
  std::string received;
  std::thread reader([&, fd = b.get()] { received = readAll(fd); });
  std::vector<std::future<void>> writes;
  constexpr std::size_t kEach = 3 << 20;  // far beyond the socket buffer: many partial sends
  for (char letter : std::string("abcd")) writes.push_back(loop.spawn(c->write(std::string(kEach, letter))));
  for (auto& w : writes) ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
  for (auto& w : writes) w.get();
  loop.run(c->closeWrite());
  reader.join();
  ASSERT_EQ(received.size(), 4 * kEach);
  for (std::size_t i = 0; i < 4; ++i) {
    const char first = received[i * kEach];
    EXPECT_EQ(received.find_first_not_of(first, i * kEach), i == 3 ? std::string::npos : (i + 1) * kEach);
  }
}

TEST(FileDescriptorConnection, LeavesNoDescriptorBehind) {
  const int before = openDescriptors();
  {
    Loop loop;
    for (int i = 0; i < 40; ++i) {
      auto [a, b] = socketPair();
      auto c = FileDescriptorConnection::adopting(loop.executor(), std::move(a));
      if (i % 2 == 0) c->close();
      loop.run(c->write(std::string(static_cast<std::size_t>(i % 2), 'x')));
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(ConnectRace, TheFirstAnswerWinsAndALateConnectionIsClosed) {
  Loop loop;
  // An answer given at once inside start wins.
  auto [a, b] = socketPair();
  std::shared_ptr<HalfClosableConnection> conn = FileDescriptorConnection::adopting(loop.executor(), std::move(a));
  auto got = loop.run(connectRace(
      30s, [&](AnswerFunction answer) { answer(conn); }, [](auto) {}, [] { return connectTimedOut(GuestPort::control); }));
  EXPECT_EQ(got, conn);

  // A refusal is the caller's error.
  try {
    loop.run(connectRace(
        30s, [](AnswerFunction answer) { answer(notListening(GuestPort::shell, "nothing listens on the port")); },
        [](auto) {}, [] { return connectTimedOut(GuestPort::shell); }));
    FAIL();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::invalidState);
    EXPECT_EQ(e.message(), "The guest does not listen on vsock port 1019 yet: nothing listens on the port");
  }

  // Silence: the time-limit error, and a connection that comes afterwards goes to `late`.
  AnswerFunction kept;
  std::atomic<int> lateCount{0};
  try {
    loop.run(connectRace(
        20ms, [&](AnswerFunction answer) { kept = std::move(answer); },
        [&](std::shared_ptr<HalfClosableConnection> c) {
          ++lateCount;
          c->close();
        },
        [] { return connectTimedOut(GuestPort::control); }));
    FAIL();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.message(), "The connection to vsock port 1020 did not answer in 30 seconds.");
  }
  auto [c2, d2] = socketPair();
  kept(FileDescriptorConnection::adopting(loop.executor(), std::move(c2)));
  EXPECT_EQ(lateCount.load(), 1);
  EXPECT_EQ(readAll(d2.get()), "");  // closed: the peer sees end of stream
  kept(notListening(GuestPort::control, "late"));  // a late refusal is dropped
}

}  // namespace
}  // namespace nimbar::guestlink

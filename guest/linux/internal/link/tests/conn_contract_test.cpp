// The Conn contract, on both back ends of the listener seam: what the channel code may rely on
// whichever way its connections come.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "guest/linux/internal/link/guest_link.h"
#include "guest/linux/internal/link/listener.h"
#include "guest/linux/internal/link/tests/host_end.h"

namespace nimbar::guest::link {
namespace {

using namespace std::chrono_literals;

// One accepted connection and the peer's end of it as a plain socket.
struct Pair {
  std::unique_ptr<Conn> conn;
  UniqueFd peer;
};

class UnixBackEnd {
 public:
  UnixBackEnd() {
    char tmpl[] = "/tmp/guest-unix-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    binder_ = std::make_unique<UnixBinder>(dir_);
    listener_ = std::move(*binder_->listen(1020));
  }
  ~UnixBackEnd() {
    listener_.reset();
    ::rmdir(dir_.c_str());
  }
  Pair connect() {
    auto dialled = dialUnix(binder_->path(1020));
    auto accepted = listener_->accept(task::Context());
    Pair p{std::move(*accepted), UniqueFd(::dup((*dialled)->fd()))};
    held_.push_back(std::move(*dialled));
    return p;
  }
  Listener& listener() { return *listener_; }

 private:
  std::string dir_;
  std::unique_ptr<UnixBinder> binder_;
  std::unique_ptr<Listener> listener_;
  std::vector<std::unique_ptr<Conn>> held_;  // the dialled ends; the test uses duplicates
};

class LinkBackEnd {
 public:
  LinkBackEnd() {
    auto pair = socketPair();
    guest_ = std::move(*GuestLink::start(std::move(pair->first)));
    host_ = std::make_unique<testing::HostEnd>(std::move(pair->second));
    host_->start();
    EXPECT_TRUE(host_->waitLive());
    listener_ = std::move(*guest_->listen(1020));
  }
  Pair connect() {
    auto opened = host_->open(1020);
    auto accepted = listener_->accept(task::Context());
    return Pair{std::move(*accepted), std::move(*opened.socket)};
  }
  Listener& listener() { return *listener_; }

 private:
  std::unique_ptr<GuestLink> guest_;
  std::unique_ptr<testing::HostEnd> host_;
  std::unique_ptr<Listener> listener_;
};

template <class B>
class ConnContract : public ::testing::Test {
 protected:
  B backEnd;
};
using BackEnds = ::testing::Types<UnixBackEnd, LinkBackEnd>;
TYPED_TEST_SUITE(ConnContract, BackEnds);

std::string readSome(int fd, std::size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TYPED_TEST(ConnContract, CarriesBytesBothWaysAndHalfCloses) {
  auto p = this->backEnd.connect();
  ASSERT_TRUE(p.conn->write("ping", 5s).ok());
  EXPECT_EQ(readSome(p.peer.get(), 4), "ping");
  ASSERT_EQ(::send(p.peer.get(), "pong", 4, MSG_NOSIGNAL), 4);
  char buf[4];
  ASSERT_TRUE(readFull(*p.conn, buf).ok());
  EXPECT_EQ(std::string(buf, 4), "pong");

  // Half-close: the peer reads the end, and the connection still reads what the peer sends.
  ASSERT_TRUE(p.conn->shutdownWrite().ok());
  EXPECT_EQ(readSome(p.peer.get(), 1), "");
  ASSERT_EQ(::send(p.peer.get(), "late", 4, MSG_NOSIGNAL), 4);
  ASSERT_TRUE(readFull(*p.conn, buf).ok());
  EXPECT_EQ(std::string(buf, 4), "late");
  ::shutdown(p.peer.get(), SHUT_WR);
  std::vector<char> rest(8);
  auto end = p.conn->read(rest);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
  EXPECT_TRUE(readFull(*p.conn, buf).is(result::ErrEndOfStream()));
}

TYPED_TEST(ConnContract, AWriteToAPeerThatDoesNotReadEndsAtItsDeadline) {
  auto p = this->backEnd.connect();
  const std::string chunk(1 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  result::Status st;
  for (int i = 0; i < 64 && st.ok(); ++i) st = p.conn->write(chunk, 200ms);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.is(ErrWriteTimeout())) << st.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TYPED_TEST(ConnContract, CloseAndStopWakeABlockedReader) {
  for (const bool byClose : {true, false}) {
    auto p = this->backEnd.connect();
    auto reader = std::async(std::launch::async, [&] {
      std::vector<char> buf(16);
      return p.conn->read(buf);
    });
    EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
    if (byClose) {
      p.conn->close();
    } else {
      p.conn->context().stop();
    }
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    auto r = reader.get();
    // Either way the reader is free: an end of stream or the stopped context.
    if (r.ok()) {
      EXPECT_EQ(*r, 0u);
    } else {
      EXPECT_TRUE(r.error().is(task::ErrCanceled())) << r.error().text();
    }
    if (byClose) {
      EXPECT_EQ(readSome(p.peer.get(), 1), "");  // the peer sees the end too
    }
  }
}

TYPED_TEST(ConnContract, AcceptEndsWhenTheListenerClosesOrTheContextStops) {
  task::Context ctx;
  auto waiting = std::async(std::launch::async, [&] { return this->backEnd.listener().accept(ctx); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  ctx.stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().error().is(task::ErrCanceled()));

  auto closing = std::async(std::launch::async, [&] { return this->backEnd.listener().accept(task::Context()); });
  this->backEnd.listener().close();
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closing.get().error().is(ErrListenerClosed()));
}

}  // namespace
}  // namespace nimbar::guest::link

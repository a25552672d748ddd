#include "guest/linux/internal/link/chunk_queue.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "guest/linux/internal/link/conn.h"

namespace nimbar::guest::link {
namespace {

// Chunks of many sizes through a socket that takes only part of them per send: the reader gets
// every byte once, in order, whatever each send cut off.
TEST(GuestLinkChunkQueue, SendsEveryByteOnceInOrderAcrossShortSends) {
  auto pair = socketPair();
  ASSERT_TRUE(pair.ok());
  const int small = 4096;
  ::setsockopt(pair->first.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::fcntl(pair->first.get(), F_SETFL, ::fcntl(pair->first.get(), F_GETFL) | O_NONBLOCK);

  ChunkQueue q;
  std::string want;
  for (std::size_t i = 0; i < 40; ++i) {
    std::string chunk((i * 977) % 20000 + 1, static_cast<char>('a' + i % 26));
    want += chunk;
    q.push(std::move(chunk));
  }
  q.push("");  // nothing to send: not queued
  EXPECT_EQ(q.size(), want.size());

  std::string got;
  char buf[3000];
  while (!q.empty()) {
    const std::size_t before = q.size();
    const auto n = q.sendTo(pair->first.get());
    if (n > 0) {
      EXPECT_EQ(q.size(), before - static_cast<std::size_t>(n));
    } else {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    }
    // Read less than was sent, so sends keep coming up short.
    const auto r = ::recv(pair->second.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) got.append(buf, static_cast<std::size_t>(r));
  }
  for (;;) {
    const auto r = ::recv(pair->second.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(q.sendTo(pair->first.get()), 0);
}

}  // namespace
}  // namespace nimbar::guest::link

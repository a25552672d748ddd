// Feeds arbitrary guest bytes, in pieces the input chooses, to the daemon's host end of the guest
// link over a real socketpair, and opens a stream whenever the bytes made the link live. The pump
// must take every byte without crashing, leaking or hanging, and stop cleanly.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "daemon/nimbard/guestlink/guest_link_connector.h"

using namespace nimbar;
using namespace nimbar::guestlink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  UniqueFd guest(fds[1]);
  asio::io_context io;
  {
    // Nonces 1, 2, ...: the fuzzer can learn to name the host's session in a hello.
    GuestLinkConnector host(io.get_executor(), UniqueFd(fds[0]), [n = std::uint64_t{1}]() mutable { return n++; },
                            std::chrono::milliseconds(1));
    std::size_t sent = 0;
    std::size_t piece = size > 0 ? (data[0] % 64) + 1 : 1;
    while (sent < size) {
      const std::size_t n = std::min(piece, size - sent);
      const ssize_t w = ::send(guest.get(), data + sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) sent += static_cast<std::size_t>(w);
      char drain[4096];
      while (::recv(guest.get(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
      }
      if (host.live()) {
        asio::co_spawn(io, host.connectPort(1020), [](std::exception_ptr, auto c) {
          if (c) c->close();
        });
        io.run_for(std::chrono::microseconds(200));
        io.restart();
      }
      piece = piece * 3 % 257 + 1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (host.counters().linkBytesRead < size) {
      if (std::chrono::steady_clock::now() > end) __builtin_trap();  // the pump stopped taking bytes
      char drain[4096];
      while (::recv(guest.get(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
      }
      std::this_thread::yield();
    }
    io.run_for(std::chrono::microseconds(100));
  }
  return 0;
}

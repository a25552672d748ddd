// The guest link's throughput: 256 MiB from a guest connection through one link stream (guest
// engine, the link's socketpair, the small host end of the tests) to the host's socket, against
// a plain socketpair copy of the same bytes in the same run. The ratio is link / plain
// throughput (target >= 0.5).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "guest/linux/internal/link/guest_link.h"
#include "guest/linux/internal/link/tests/host_end.h"
#include "guest/linux/internal/task/context.h"

namespace {

using namespace nimbar;
using namespace nimbar::guest;

constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kChunk = 1u << 20;

// Reads `fd` to its end; the byte count.
std::size_t drain(int fd) {
  std::vector<char> buf(1 << 20);
  std::size_t got = 0;
  for (;;) {
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return got;
    got += static_cast<std::size_t>(n);
  }
}

double plainSeconds() {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  UniqueFd a(fds[0]), b(fds[1]);
  const std::string chunk(kChunk, 'p');
  const auto start = std::chrono::steady_clock::now();
  std::size_t got = 0;
  std::thread reader([&] { got = drain(b.get()); });
  for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
    std::string_view rest(chunk);
    while (!rest.empty()) {
      const auto n = ::send(a.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::shutdown(a.get(), SHUT_WR);
  reader.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (got != kTotal) std::fprintf(stderr, "plain copy moved %zu bytes\n", got);
  return took.count();
}

double linkSeconds() {
  auto pair = link::socketPair();
  auto guest = std::move(*link::GuestLink::start(std::move(pair->first)));
  link::testing::HostEnd host(std::move(pair->second));
  host.start();
  host.waitLive();
  auto listener = std::move(*guest->listen(1023));
  auto opened = host.open(1023);
  auto conn = std::move(*listener->accept(task::Context()));
  const std::string chunk(kChunk, 'l');
  const auto start = std::chrono::steady_clock::now();
  std::size_t got = 0;
  std::thread reader([&] { got = drain(opened.socket->get()); });
  for (std::size_t sent = 0; sent < kTotal; sent += kChunk)
    if (!conn->write(chunk, std::chrono::seconds(60)).ok()) break;
  (void)conn->shutdownWrite();
  reader.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (got != kTotal) std::fprintf(stderr, "guest link moved %zu bytes\n", got);
  return took.count();
}

void GuestLinkThroughput(benchmark::State& state) {
  double plain = 0, linked = 0;
  for (auto _ : state) {
    plain = plainSeconds();
    linked = linkSeconds();
  }
  const double mib = static_cast<double>(kTotal) / (1 << 20);
  state.counters["MiB_per_s_link"] = mib / linked;
  state.counters["MiB_per_s_plain"] = mib / plain;
  state.counters["ratio"] = plain / linked;
  std::printf("guest link: 256 MiB through one stream %.3f s (%.0f MiB/s), plain socketpair %.3f s (%.0f MiB/s), ratio %.2f (target >= 0.5)\n",
              linked, mib / linked, plain, mib / plain, plain / linked);
}
BENCHMARK(GuestLinkThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

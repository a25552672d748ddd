// The daemon's host end of the guest link (daemon/nimbard/guestlink's GuestLinkConnector) with the
// real guest engine at the other end of the link's socketpair:
// - throughput: 256 MiB from a guest connection through one stream to the host's connection,
//   read with GuestConnection::read, against a plain socketpair copy of the same bytes in the same
//   run (target ratio >= 0.7);
// - fairness: the same stream while a neighbouring stream has stalled (the host never reads it and
//   the guest keeps writing into it), against the stream alone (target ratio >= 0.9).
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon/nimbard/guestlink/guest_link_connector.h"
#include "guest/linux/internal/link/guest_link.h"
#include "guest/linux/internal/task/context.h"

namespace {

using namespace nimbar;
using namespace nimbar::guest;

constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kChunk = 1u << 20;

double plainSeconds() {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  UniqueFd a(fds[0]), b(fds[1]);
  const std::string chunk(kChunk, 'p');
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    while (::recv(b.get(), buf.data(), buf.size(), 0) > 0) {
    }
  });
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
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct HostLoop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~HostLoop() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

asio::awaitable<std::size_t> readToEnd(std::shared_ptr<guestlink::HalfClosableConnection> c) {
  std::size_t got = 0;
  for (;;) {
    auto part = co_await c->read(1 << 20);
    if (part.empty()) co_return got;
    got += part.size();
  }
}

// Seconds to move kTotal through one stream; with `stalled`, a second stream fills up first and
// stays stalled throughout.
double linkSeconds(bool stalled) {
  auto pair = link::socketPair();
  auto guestEnd = std::move(*link::GuestLink::start(std::move(pair->first)));
  HostLoop loop;
  guestlink::GuestLinkConnector host(loop.io.get_executor(), std::move(pair->second));
  while (!host.live()) std::this_thread::yield();
  auto listener = std::move(*guestEnd->listen(1021));
  auto openOne = [&] {
    auto f = asio::co_spawn(loop.io, host.connect(GuestPort::terminal), asio::use_future);
    auto conn = std::move(*listener->accept(task::Context()));
    return std::make_pair(f.get(), std::move(conn));
  };
  std::thread pour;
  std::atomic<bool> stop{false};
  std::shared_ptr<guestlink::HalfClosableConnection> stalledHost;
  std::unique_ptr<link::Conn> stalledGuest;
  if (stalled) {
    auto [h, g] = openOne();
    stalledHost = h;
    stalledGuest = std::move(g);
    pour = std::thread([&] {
      const std::string chunk(1 << 16, 's');
      while (!stop && stalledGuest->write(chunk, std::chrono::milliseconds(100)).ok()) {
      }
    });
    // Let it fill its window and its sockets.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto [hostConn, guestConn] = openOne();
  const std::string chunk(kChunk, 'l');
  const auto start = std::chrono::steady_clock::now();
  auto reading = asio::co_spawn(loop.io, readToEnd(hostConn), asio::use_future);
  for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
    if (!guestConn->write(chunk, std::chrono::seconds(60)).ok()) break;
  }
  (void)guestConn->shutdownWrite();
  const std::size_t got = reading.get();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (got != kTotal) std::fprintf(stderr, "the stream moved %zu bytes\n", got);
  stop = true;
  if (stalledHost) stalledHost->close();
  if (pour.joinable()) pour.join();
  hostConn->close();
  return took;
}

void GuestLinkHostThroughput(benchmark::State& state) {
  double plain = 0, linked = 0;
  for (auto _ : state) {
    plain = plainSeconds();
    linked = linkSeconds(false);
  }
  const double mib = static_cast<double>(kTotal) / (1 << 20);
  state.counters["ratio"] = plain / linked;
  std::printf("guest link host end: 256 MiB through one stream %.3f s (%.0f MiB/s), plain socketpair %.3f s "
              "(%.0f MiB/s), ratio %.2f (target >= 0.7)\n",
              linked, mib / linked, plain, mib / plain, plain / linked);
}
BENCHMARK(GuestLinkHostThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void GuestLinkHostFairness(benchmark::State& state) {
  double alone = 0, beside = 0;
  for (auto _ : state) {
    alone = linkSeconds(false);
    beside = linkSeconds(true);
  }
  const double mib = static_cast<double>(kTotal) / (1 << 20);
  state.counters["ratio"] = alone / beside;
  std::printf("guest link host end: one stream alone %.0f MiB/s, beside a stalled stream %.0f MiB/s, ratio %.2f "
              "(target >= 0.9)\n",
              mib / alone, mib / beside, alone / beside);
}
BENCHMARK(GuestLinkHostFairness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

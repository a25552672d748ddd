#include "daemon/nimbard/vm/network_drain.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cerrno>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

struct NetworkDrain::State {
  State(asio::any_io_executor executor, std::shared_ptr<NetworkSocketPair> p)
      : strand(asio::make_strand(executor)), pair(std::move(p)) {}
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<NetworkSocketPair> pair;  // kept until the host end is closed
  int host = -1;                            // the pair's host end, read on the strand only
  bool detached = false;
  std::atomic<std::uint64_t> count{0};
  std::unique_ptr<asio::posix::stream_descriptor> watch;  // over a copy of the host end

  void stop() {
    if (detached) return;
    detached = true;
    std::error_code ignored;
    if (watch) watch->close(ignored);
    pair->closeHostEnd();
  }
};

namespace {

// A read on a datagram socket takes one datagram (cut to the buffer): each read counts one. An
// empty datagram reads as an end of stream, which a datagram socket otherwise never gives.
asio::awaitable<void> drainLoop(std::shared_ptr<NetworkDrain::State> state) {
  std::array<char, 65536> buffer{};
  for (;;) {
    std::error_code error;
    try {
      co_await state->watch->async_read_some(asio::buffer(buffer), asio::use_awaitable);
    } catch (const std::system_error& e) {
      error = e.code();
    }
    if (state->detached) co_return;
    if (!error) {
      state->count.fetch_add(1, std::memory_order_relaxed);
    } else if (error != asio::error::eof) {
      co_return;
    }
  }
}

[[noreturn]] void unprepared() {
  throw NimbarError(NimbarError::Code::internal, "Nimbar could not prepare the VM's network socket pair.");
}

}  // namespace

NetworkDrain::NetworkDrain(asio::any_io_executor executor, std::shared_ptr<NetworkSocketPair> pair)
    : state_(std::make_shared<State>(std::move(executor), std::move(pair))) {
  state_->host = state_->pair->hostEnd();
  if (state_->host < 0) unprepared();
  // The watch owns a copy, so closing it never touches the pair's own descriptor.
  const int copy = ::fcntl(state_->host, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) unprepared();
  state_->watch = std::make_unique<asio::posix::stream_descriptor>(state_->strand, copy);
  std::error_code error;
  state_->watch->non_blocking(true, error);
  if (error) unprepared();
  asio::co_spawn(state_->strand, drainLoop(state_), asio::detached);
}

NetworkDrain::~NetworkDrain() {
  asio::dispatch(state_->strand, [state = state_] { state->stop(); });
}

std::uint64_t NetworkDrain::drainedCount() const { return state_->count.load(std::memory_order_relaxed); }

namespace {
asio::awaitable<void> stopOnStrand(std::shared_ptr<NetworkDrain::State> state) {
  state->stop();
  co_return;
}
}  // namespace

asio::awaitable<void> NetworkDrain::detach() {
  // On the strand, so the host end closes after the read in progress, never under it.
  co_await asio::co_spawn(state_->strand, stopOnStrand(state_), asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<VMNetworkAttachment>> DrainingNetworkAttacher::attach(
    std::shared_ptr<NetworkSocketPair> pair, const VMID&, LinuxVMRole, const std::string&) {
  co_return std::make_shared<NetworkDrain>(executor_, std::move(pair));
}

}  // namespace nimbar::daemon

// A GuestConnection over one connected stream socket, on Asio: the socket is made non-blocking and
// waited on through the io_context's reactor, so a VM's dozens of connections take no thread each.
// Each connection runs its work on a strand of its own; reads are served one at a time in order,
// and so are writes and half-closes, each write finishing its bytes before the next starts.
//
// close() may come from any thread: it sets the flag and shuts the socket both ways, which wakes a
// waiting read (empty: end of stream) or write (broken pipe). The descriptor is released (the
// closer runs) only once no operation that may still use it is in flight, so its number cannot be
// reused under a running read or write.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

#include "daemon/nimbard/guestlink/guest_connection.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guestlink {

class FileDescriptorConnection final : public HalfClosableConnection,
                                       public std::enable_shared_from_this<FileDescriptorConnection> {
 public:
  using Closer = std::function<void()>;

  // `closer` releases the descriptor; it runs exactly once: after close() once the work in flight
  // is done, or at destruction when close() never came.
  static std::shared_ptr<FileDescriptorConnection> make(asio::any_io_executor executor, int descriptor, Closer closer);
  // Takes ownership: the closer closes the descriptor.
  static std::shared_ptr<FileDescriptorConnection> adopting(asio::any_io_executor executor, UniqueFd descriptor);

  ~FileDescriptorConnection() override;

  asio::awaitable<std::string> read(std::int64_t maxLength) override;
  asio::awaitable<void> write(std::string bytes) override;
  asio::awaitable<void> closeWrite() override;
  void close() noexcept override;

  bool isClosed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // "Reading from a guest channel failed: <strerror>." and "Writing to ...".
  static NimbarError failure(std::string_view operation, int error);

  // The most one read allocates, whatever `maxLength` asks: a read gives what one recv returns.
  static constexpr std::size_t kMaxReadChunk = 1 << 20;

 private:
  struct Turns;
  struct Scope;
  FileDescriptorConnection(asio::any_io_executor executor, int descriptor, Closer closer);

  asio::awaitable<std::string> readOnStrand(std::int64_t maxLength);
  asio::awaitable<void> writeOnStrand(std::string bytes);
  asio::awaitable<void> closeWriteOnStrand();
  asio::awaitable<void> takeTurn(Turns& turns);
  void giveTurn(Turns& turns);
  void releaseIfIdle();  // on the strand

  asio::strand<asio::any_io_executor> strand_;
  int fd_;
  bool isSocket_ = false;
  Closer closer_;
  asio::posix::stream_descriptor watch_;  // the reactor's view of fd_; never closes it
  std::atomic<bool> closed_{false};
  bool released_ = false;
  int inFlight_ = 0;  // operations on the strand that may touch fd_
  struct Turns {
    bool busy = false;
    std::deque<std::shared_ptr<asio::steady_timer>> waiting;
  };
  Turns readTurns_;
  Turns writeTurns_;
};

}  // namespace nimbar::guestlink

#include "daemon/nimbard/guestlink/file_descriptor_connection.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace nimbar::guestlink {

namespace {

bool isStreamSocket(int fd) noexcept {
  int type = 0;
  socklen_t len = sizeof(type);
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

}  // namespace

NimbarError FileDescriptorConnection::failure(std::string_view operation, int error) {
  return NimbarError(NimbarError::Code::internal,
                     std::string(operation) + " a guest channel failed: " + std::strerror(error) + ".");
}

FileDescriptorConnection::FileDescriptorConnection(asio::any_io_executor executor, int descriptor, Closer closer)
    : strand_(asio::make_strand(std::move(executor))), fd_(descriptor), closer_(std::move(closer)), watch_(strand_) {
  // Non-blocking, so a read or write waits in the reactor, never on a thread. A descriptor that is
  // no socket (a pipe) is accepted; it is written with write() and cannot raise SIGPIPE here only
  // because every program ignores SIGPIPE.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  isSocket_ = isStreamSocket(fd_);
  watch_.assign(fd_);
}

std::shared_ptr<FileDescriptorConnection> FileDescriptorConnection::make(asio::any_io_executor executor, int descriptor,
                                                                         Closer closer) {
  return std::shared_ptr<FileDescriptorConnection>(
      new FileDescriptorConnection(std::move(executor), descriptor, std::move(closer)));
}

std::shared_ptr<FileDescriptorConnection> FileDescriptorConnection::adopting(asio::any_io_executor executor,
                                                                             UniqueFd descriptor) {
  const int fd = descriptor.release();
  return make(std::move(executor), fd, [fd] { ::close(fd); });
}

FileDescriptorConnection::~FileDescriptorConnection() {
  // No operation can be pending: each holds the connection.
  watch_.release();
  if (!released_) closer_();
}

void FileDescriptorConnection::close() noexcept {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  // Wakes a waiting read (end of stream) or write (broken pipe) through the reactor.
  ::shutdown(fd_, SHUT_RDWR);
  if (auto self = weak_from_this().lock()) {
    asio::post(strand_, [self] { self->releaseIfIdle(); });
  }
}

void FileDescriptorConnection::releaseIfIdle() {
  if (!isClosed() || inFlight_ > 0 || released_) return;
  released_ = true;
  watch_.release();
  closer_();
}

asio::awaitable<void> FileDescriptorConnection::takeTurn(Turns& turns) {
  if (!turns.busy) {
    turns.busy = true;
    co_return;
  }
  auto timer = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
  turns.waiting.push_back(timer);
  std::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // giveTurn handed the turn over (busy stays true) by cancelling this timer.
}

void FileDescriptorConnection::giveTurn(Turns& turns) {
  if (turns.waiting.empty()) {
    turns.busy = false;
    return;
  }
  auto next = std::move(turns.waiting.front());
  turns.waiting.pop_front();
  next->cancel();
}

asio::awaitable<std::string> FileDescriptorConnection::read(std::int64_t maxLength) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, self->readOnStrand(maxLength), asio::use_awaitable);
}

asio::awaitable<void> FileDescriptorConnection::write(std::string bytes) {
  if (bytes.empty()) co_return;
  auto self = shared_from_this();
  co_await asio::co_spawn(strand_, self->writeOnStrand(std::move(bytes)), asio::use_awaitable);
}

asio::awaitable<void> FileDescriptorConnection::closeWrite() {
  auto self = shared_from_this();
  co_await asio::co_spawn(strand_, self->closeWriteOnStrand(), asio::use_awaitable);
}

// The strand-side bodies. A small scope guard keeps the in-flight count and the turn right on
// every way out (return, throw, the coroutine's destruction).
struct FileDescriptorConnection::Scope {
  FileDescriptorConnection& c;
  Turns* turns = nullptr;
  explicit Scope(FileDescriptorConnection& conn) : c(conn) { ++c.inFlight_; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() {
    if (turns) c.giveTurn(*turns);
    --c.inFlight_;
    c.releaseIfIdle();
  }
};

asio::awaitable<std::string> FileDescriptorConnection::readOnStrand(std::int64_t maxLength) {
  if (isClosed() || maxLength < 1) co_return std::string();
  Scope scope(*this);
  co_await takeTurn(readTurns_);
  scope.turns = &readTurns_;
  const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(maxLength), kMaxReadChunk));
  std::string buffer;
  for (;;) {
    if (isClosed()) co_return std::string();
    // Size the buffer by what is waiting, so a large maxLength costs no large zeroed buffer.
    int waiting = 0;
    if (!isSocket_ || ::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting <= 0) waiting = 4096;
    buffer.resize(std::min(most, static_cast<std::size_t>(waiting)));
    const ssize_t n = isSocket_ ? ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT)
                                : ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) {
      buffer.resize(static_cast<std::size_t>(n));
      co_return buffer;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      std::error_code ec;
      co_await watch_.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (isClosed()) co_return std::string();
    throw failure("Reading from", error);
  }
}

asio::awaitable<void> FileDescriptorConnection::writeOnStrand(std::string bytes) {
  Scope scope(*this);
  co_await takeTurn(writeTurns_);
  scope.turns = &writeTurns_;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    if (isClosed()) throw failure("Writing to", EPIPE);
    const ssize_t n = isSocket_ ? ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT)
                                : ::write(fd_, bytes.data() + offset, bytes.size() - offset);
    if (n >= 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      std::error_code ec;
      co_await watch_.async_wait(asio::posix::stream_descriptor::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    throw failure("Writing to", error);
  }
}

asio::awaitable<void> FileDescriptorConnection::closeWriteOnStrand() {
  Scope scope(*this);
  co_await takeTurn(writeTurns_);
  scope.turns = &writeTurns_;
  if (!isClosed()) ::shutdown(fd_, SHUT_WR);
}

}  // namespace nimbar::guestlink

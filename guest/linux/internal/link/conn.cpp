#include "guest/linux/internal/link/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace nimbar::guest::link {

const result::Error& ErrWriteTimeout() {
  static const result::Error e("write timeout");
  return e;
}

const result::Error& ErrUnexpectedEnd() {
  static const result::Error e("unexpected end of stream");
  return e;
}

result::Status readFull(Reader& r, std::span<char> buffer, std::size_t* got) {
  std::size_t have = 0;
  if (got != nullptr) *got = 0;
  while (have < buffer.size()) {
    auto n = r.read(buffer.subspan(have));
    if (!n) return n.error();
    if (*n == 0) return have == 0 ? result::ErrEndOfStream() : ErrUnexpectedEnd();
    have += *n;
    if (got != nullptr) *got = have;
  }
  return {};
}

std::string PeerAddress::text() const {
  if (kind == Kind::host) return "host (session " + std::to_string(hostSession) + ", stream " + std::to_string(stream) + ")";
  return path.empty() ? "unix" : "unix:" + path;
}

bool isHost(const PeerAddress& peer) noexcept { return peer.kind == PeerAddress::Kind::host; }

Conn::Conn(UniqueFd socket, PeerAddress peer, const task::Context& context)
    : fd_(std::move(socket)), peer_(std::move(peer)), context_(context.child()) {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd_.get(), F_SETFD, FD_CLOEXEC);
}

Conn::~Conn() { close(); }

result::Result<std::size_t> Conn::read(std::span<char> buffer) {
  if (buffer.empty()) return std::size_t{0};
  for (;;) {
    const auto n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return result::systemError("read", errno);
    pollfd p{fd_.get(), POLLIN, 0};
    auto r = context_.poll({&p, 1});
    if (!r) return r.error();
  }
}

result::Status Conn::write(std::string_view bytes, task::Clock::duration timeout) {
  const auto deadline = task::Clock::now() + timeout;
  while (!bytes.empty()) {
    const auto n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return result::systemError("write", errno);
    const auto left = deadline - task::Clock::now();
    if (left <= task::Clock::duration::zero()) return ErrWriteTimeout();
    pollfd p{fd_.get(), POLLOUT, 0};
    auto r = context_.poll({&p, 1}, left);
    if (!r) return r.error();
    if (*r == 0) return ErrWriteTimeout();
  }
  return {};
}

result::Status Conn::shutdownWrite() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return result::systemError("shutdown", errno);
  return {};
}

void Conn::close() {
  if (closed_.exchange(true)) return;
  // The descriptor stays open until the destructor, so its number cannot be reused under a
  // reader that is still in poll(); shutdown wakes that reader with the end of the stream.
  ::shutdown(fd_.get(), SHUT_RDWR);
  context_.stop();
}

result::Result<std::pair<UniqueFd, UniqueFd>> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return result::systemError("socketpair", errno);
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

}  // namespace nimbar::guest::link

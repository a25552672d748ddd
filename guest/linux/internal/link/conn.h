// A connected stream socket of the guest: a channel connection from the host (one end of a
// socketpair the listener hands over) or a test's Unix socket.
//
// Reads wait in poll() on the socket and on the stop descriptor of the connection's context, so
// stopping the context or closing the connection wakes a blocked reader. Writes are non-blocking
// with a deadline, so a peer that stops reading never holds a writer for longer than it allows.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "guest/linux/internal/link/stream.h"
#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/task/context.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::link {

// Who is at the other end of a connection.
struct PeerAddress {
  enum class Kind : std::uint8_t {
    host,  // a stream of the guest link: it came from the port, which only the daemon holds
    unix,  // a Unix socket (tests)
  };
  Kind kind = Kind::unix;
  std::uint64_t hostSession = 0;  // the host session's nonce of a guest-link stream
  std::uint32_t stream = 0;       // its stream id
  std::string path;               // the socket path of a Unix peer, when it has one
  bool operator==(const PeerAddress&) const = default;
  std::string text() const;
};

// True only for a stream of the guest link: the host.
bool isHost(const PeerAddress& peer) noexcept;

class Conn final : public Reader, public Writer {
 public:
  // Takes a connected stream socket; it is made non-blocking and close-on-exec. The connection
  // waits under a child of `context`: stopping that ends its waits, and close() stops the child.
  Conn(UniqueFd socket, PeerAddress peer, const task::Context& context = task::Context());
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  result::Result<std::size_t> read(std::span<char> buffer) override;
  result::Status write(std::string_view bytes, task::Clock::duration timeout) override;
  // Half-closes: the peer reads the end of the stream, and this side can still read.
  result::Status shutdownWrite();
  // Shuts the socket down both ways, which wakes a reader or writer blocked on it, and stops the
  // connection's context. The descriptor itself is closed when the Conn is destroyed, after
  // every user of it has stopped; closing twice is harmless.
  void close();

  const PeerAddress& peer() const noexcept { return peer_; }
  const task::Context& context() const noexcept { return context_; }
  int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
  PeerAddress peer_;
  task::Context context_;
  std::atomic<bool> closed_{false};
};

// A connected pair of Unix stream sockets, both close-on-exec: for tests and for the guest
// link, which hands one end of each stream to the code above.
result::Result<std::pair<UniqueFd, UniqueFd>> socketPair();

}  // namespace nimbar::guest::link

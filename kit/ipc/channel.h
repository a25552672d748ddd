// One end of a connected transport socket: sends messages from any thread, and delivers received
// messages in order on its own reader thread.
//
// The reader waits in poll() on the socket and a cancel eventfd, because closing a descriptor
// does not wake a thread blocked on it. The socket is closed only when the last user (the handle
// and the reader thread) lets go. A server-side channel sends the welcome before anything else; a
// client-side channel requires the welcome as the first frame and reports whether the stream ended
// before or after it (the daemon refused us, or went away later).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kit/io/unique_fd.h"
#include "kit/ipc/message.h"

namespace nimbar::ipc {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const PeerCredentials&) const = default;
};

// SO_PEERCRED of a connected socket: the peer as it was when it connected.
PeerCredentials peerCredentials(int socket);

enum class EndReason : std::uint8_t {
  endOfStream,    // the peer closed its end
  protocolError,  // the peer sent something the transport refuses
  ioError,        // a read or write failed
  closedLocally,  // shutdown() on this end
};

struct ChannelEnd {
  EndReason reason = EndReason::endOfStream;
  bool afterWelcome = false;
  std::string detail;
};

enum class ChannelRole : std::uint8_t { client, server };

class Channel {
 public:
  struct Handlers {
    // Every received call, reply and one-way message, in order, on the reader thread.
    std::function<void(Message&&)> message;
    // Once, when the stream ends for any reason but the destruction of this handle.
    std::function<void(const ChannelEnd&)> ended;
  };

  // Writes that make no progress for this long end the channel: a peer that stops reading must
  // not hold a sender forever.
  static constexpr std::chrono::seconds kStallLimit{30};

  Channel(UniqueFd socket, ChannelRole role);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Starts the reader; a server channel sends the welcome first. Throws IpcError if that fails.
  void start(Handlers handlers);
  // Sends one message whole; concurrent senders are serialized. Descriptors in the message stay
  // owned by it (the kernel passes copies). Throws IpcError(closed) once the channel has ended.
  void send(const Message& message);
  // Ends the stream: the peer sees end of stream, the reader stops, `ended` reports closedLocally.
  void shutdown();
  bool ended() const;
  PeerCredentials peer() const;
  // Client side: waits until the welcome has arrived (true) or the stream ended first or the
  // limit passed (false).
  bool waitForWelcome(std::chrono::milliseconds limit);

 private:
  struct State;
  static void readLoop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::thread reader_;
};

}  // namespace nimbar::ipc

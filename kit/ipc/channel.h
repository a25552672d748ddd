// One end of a connected transport socket: sends messages from any thread without waiting, and
// delivers received messages in order on its own reader thread.
//
// The reader waits in poll() on the socket and a wake eventfd, because closing a descriptor does
// not wake a thread blocked on it. It also writes what senders could not write at once: a send
// writes what the socket takes now and leaves the rest, in order, to the reader, so no sender
// ever waits for its peer (a peer that stops reading stalls only its own channel, and is cut off
// after the stall limit). The reader closes the socket as soon as the stream ends.
//
// A server-side channel sends the welcome before anything else; a client-side channel requires
// the welcome as the first frame and reports whether the stream ended before or after it (the
// daemon refused us, or went away later). A client channel may also connect by itself, on its
// reader thread, so that the caller never waits for the connect or the welcome.
//
// Handlers run on the reader thread and should not throw. An exception that escapes the message
// handler ends the channel with EndReason::handlerFailed and is logged: it is this process's own
// failure, never reported as a fault of the peer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kit/io/unique_fd.h"
#include "kit/ipc/frame_budget.h"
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
  unreachable,    // a connecting channel found nobody listening (detail: the failure's text)
  refused,        // a connecting channel's peer failed our check
  timedOut,       // no welcome within the limit, the peer stopped reading, or stopped mid-frame
  overloaded,     // a frame could not be buffered: out of memory or beyond the frame budget
  handlerFailed,  // our own message handler threw
};

struct ChannelEnd {
  EndReason reason = EndReason::endOfStream;
  bool afterWelcome = false;
  std::string detail;
};

enum class ChannelRole : std::uint8_t { client, server };

// Limits of one channel. The defaults suit both the app and the daemon; tests shorten them.
struct ChannelLimits {
  // Writes that make no progress for this long end the channel (EndReason::timedOut): a peer that
  // stops reading must not hold our memory forever.
  std::chrono::milliseconds stallLimit{30'000};
  // Client side: the welcome must arrive within this time after the start, else the channel ends
  // before its welcome (EndReason::timedOut).
  std::chrono::milliseconds welcomeLimit{30'000};
  // Bytes accepted for sending but not yet written beyond which a send ends the channel as
  // stalled, whatever the time.
  std::size_t maxQueuedBytes = 2 * std::size_t{kMaxFrameBytes} + 2 * kFramePrefixBytes + 2 * kMaxHeadBytes;
  // Shared by the channels of one process side: large frames reserve their size here while they
  // arrive and wait when it is used up (for at most stallLimit). A peer that sends nothing for
  // stallLimit while its frame holds a reservation is cut off (EndReason::timedOut), so a stalled
  // sender cannot keep the budget from everyone else. Null: no budget.
  std::shared_ptr<FrameBudget> budget;
};

class Channel {
 public:
  struct Handlers {
    // Every received call, reply and one-way message, in order, on the reader thread.
    std::function<void(Message&&)> message;
    // Once, when the stream ends for any reason but the destruction of this handle.
    std::function<void(const ChannelEnd&)> ended;
    // Client side, optional: once, when the welcome has arrived, before any message.
    std::function<void()> welcomed;
    // Connecting client, optional: decides about the peer once connected, before anything is
    // read; false ends the channel with EndReason::refused.
    std::function<bool(const PeerCredentials&)> admit;
  };


  Channel(UniqueFd socket, ChannelRole role, ChannelLimits limits = {});
  // A client channel that connects to the listener at `path` on its reader thread once started.
  // A failed connect ends it before its welcome with EndReason::unreachable.
  Channel(std::string path, ChannelLimits limits);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Starts the reader; a server channel sends the welcome first. A peer that is already gone is
  // reported through `ended`, like any later end. Throws IpcError(system) only when the reader
  // cannot be started; then `ended` is never called and the socket is closed.
  void start(Handlers handlers);
  // Sends one message whole, in order with the other sends, without waiting: what the socket does
  // not take now is copied and written by the reader. Descriptors in the message stay owned by it
  // (the kernel or the copy gets duplicates). Throws IpcError(protocol) for a message beyond the
  // frame limits, IpcError(closed) once the channel has ended.
  void send(const Message& message);
  // Ends the stream: the peer sees end of stream, the reader stops, `ended` reports closedLocally.
  void shutdown();
  bool ended() const;
  // The peer's credentials, read when the socket was connected. Throws IpcError(closed) before.
  PeerCredentials peer() const;
  // Client side: waits until the welcome has arrived (true) or the stream ended first or the
  // limit passed (false). Blocks the calling thread; for tests and tools.
  bool waitForWelcome(std::chrono::milliseconds limit);

 private:
  struct State;
  static void readLoop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::thread reader_;
};

}  // namespace nimbar::ipc

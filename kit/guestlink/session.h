// The guest link's session: the hello rules and the per-stream state machine, without I/O.
//
// A Session takes decoded frames and calls from the local side, and answers with a Step: frames to
// write to the link and events for the local side. The host end and the guest end drive the same
// type; they differ only in which frames they may send (the host opens, the guest accepts or
// refuses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kit/guestlink/frame.h"

namespace nimbar::guestlink {

// The guest's limits: open streams at once, and the unaccepted streams one port may hold (the
// latter is the listener's to count; it refuses with RefuseReason::busy).
inline constexpr std::size_t kGuestMaxStreams = 256;
inline constexpr std::size_t kGuestBacklog = 64;
// Consumed bytes are granted back to the peer in batches of at least this many.
inline constexpr std::uint32_t kCreditBatchBytes = kWindowBytes / 4;

struct Limits {
  std::size_t maxStreams = kGuestMaxStreams;  // opens beyond this are refused busy
};

// Why a stream ended other than by the local side's close.
enum class CloseCause : std::uint8_t {
  peerClosed,          // the peer's close, answered
  dataBeyondCredit,    // stream faults: the stream is closed towards the peer
  dataBeforeAccept,
  dataAfterEof,
  creditBeyondWindow,
  unexpectedAnswer,    // accept or refuse for a stream not waiting for one
};
std::string_view describe(CloseCause cause) noexcept;

// Events for the local side.
struct LinkLive {};      // the peer's hello named our nonce: streams may be opened
struct LinkFault {       // a frame fault (Endpoint): the session restarted; log it
  FrameFault fault;
};
struct StreamsReset {};  // every stream is gone: shut down local sockets, drop backlogs
struct StreamOpened {    // guest: answer with accept() or refuse()
  std::uint32_t stream;
  std::uint32_t port;
};
struct StreamAccepted {  // host: the stream may carry data
  std::uint32_t stream;
};
struct StreamRefused {   // host: the stream is gone
  std::uint32_t stream;
  RefuseReason reason;
};
struct StreamData {      // deliver the bytes, then report them with consumed()
  std::uint32_t stream;
  std::string bytes;
};
struct StreamCredit {    // the peer granted credit: sendable() may have grown
  std::uint32_t stream;
};
struct StreamEof {       // the peer sends no more data on the stream
  std::uint32_t stream;
};
struct StreamClosed {    // the stream is gone; data delivered before it still stands
  std::uint32_t stream;
  CloseCause cause;
};
using Event = std::variant<LinkLive, LinkFault, StreamsReset, StreamOpened, StreamAccepted, StreamRefused,
                           StreamData, StreamCredit, StreamEof, StreamClosed>;

// What one call produced. Frames go out in order, except that a writer may let hello, open, accept,
// refuse and credit frames pass data; a stream's eof and close must stay behind its data.
struct Step {
  std::vector<Frame> send;
  std::vector<Event> events;
  void clear() noexcept {
    send.clear();
    events.clear();
  }
};

// One stream's state as this side sees it.
struct StreamState {
  std::uint32_t port = 0;
  bool accepted = false;                   // accept sent (guest) or received (host)
  bool sentEof = false;
  bool peerEof = false;
  std::uint32_t sendCredit = kWindowBytes;  // what we may still send
  std::uint32_t recvWindow = kWindowBytes;  // what the peer may still send us
  std::uint32_t unconsumed = 0;             // delivered to the local side, not yet consumed
  std::uint32_t pendingCredit = 0;          // consumed, not yet granted to the peer
};

// Session nonces come from here: random, non-zero. Tests pass a counter.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t randomNonce();

class Session {
 public:
  explicit Session(Side self, NonceSource nonces = randomNonce, Limits limits = {});

  // Announces this side: sends the hello and waits for one naming our nonce.
  void start(Step& out);
  // A side's start after a fault: drops every stream, takes a fresh nonce, forgets the peer's and
  // sends the hello; every frame but hellos is dropped until one names the fresh nonce.
  void restart(Step& out);
  // A frame the decoder returned.
  void receive(Frame frame, Step& out);

  // Host: opens a stream to `port` under a new id; none while the link is not live or ids ran out.
  std::optional<std::uint32_t> open(std::uint32_t port, Step& out);
  // Guest: answers a StreamOpened. False when the stream is not waiting for an answer.
  bool accept(std::uint32_t stream, Step& out);
  bool refuse(std::uint32_t stream, RefuseReason reason, Step& out);

  // The most bytes one send() may carry now: within credit and one frame; 0 when it may not send.
  std::size_t sendable(std::uint32_t stream) const noexcept;
  // Sends 1 to sendable() bytes. False (nothing sent) otherwise.
  bool send(std::uint32_t stream, std::string bytes, Step& out);
  // The local side took `bytes` of delivered data; grants credit back in batches.
  bool consumed(std::uint32_t stream, std::size_t bytes, Step& out);
  // Half-closes our direction.
  bool eof(std::uint32_t stream, Step& out);
  // Sends close and forgets the stream; the peer's answer is dropped.
  bool close(std::uint32_t stream, Step& out);

  bool live() const noexcept { return live_; }
  std::uint64_t nonce() const noexcept { return ownNonce_; }
  std::uint64_t peerNonce() const noexcept { return peerNonce_; }
  std::size_t streamCount() const noexcept { return streams_.size(); }
  const StreamState* find(std::uint32_t stream) const noexcept;

 private:
  std::uint64_t freshNonce();
  void dropStreams(Step& out);
  void sendHello(Step& out);
  void receiveHello(const Hello& hello, Step& out);
  void receiveOpen(const Frame& frame, Step& out);
  void receiveStreamFrame(Frame& frame, Step& out);
  void fault(std::uint32_t stream, CloseCause cause, Step& out);

  Side self_;
  NonceSource nonces_;
  Limits limits_;
  std::uint64_t ownNonce_ = 0;
  std::uint64_t peerNonce_ = 0;
  bool live_ = false;
  // Host: the next id to open; every id below it was used in this host session.
  std::uint32_t nextId_ = 1;
  // Guest: the highest id the host opened in its session; ids up to it are used.
  std::uint32_t highestId_ = 0;
  std::unordered_map<std::uint32_t, StreamState> streams_;
};

}  // namespace nimbar::guestlink

// Frames of the guest link: the stream multiplexer on the VM's one virtio-serial port, between the
// daemon (host end) and the guest agent (guest end).
//
//   u32 big-endian  length of what follows (5 to 65,541)
//   u8              type (hello, open, accept, refuse, data, credit, eof, close)
//   u32 big-endian  stream id (0 for hello, never 0 for the rest)
//   payload         fixed by the type
//
// Both ends use this one definition. A frame that breaks these rules is a FrameFault, a value:
// the receiver resynchronises on the next whole hello frame rather than failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbar::guestlink {

// Which end a frame comes from or which end a decoder and session serve.
enum class Side : std::uint8_t { host, guest };
constexpr Side peerOf(Side s) noexcept { return s == Side::host ? Side::guest : Side::host; }

enum class FrameType : std::uint8_t {
  hello = 1,   // both ways, stream 0: session nonces
  open = 2,    // host to guest: u32 port
  accept = 3,  // guest to host: empty
  refuse = 4,  // guest to host: u8 reason
  data = 5,    // both ways: 1 to 65,536 bytes within the receiver's credit
  credit = 6,  // both ways: u32 increment of the sender's receive window
  eof = 7,     // both ways: half-close
  close = 8,   // both ways: done both ways; answered once
};

enum class RefuseReason : std::uint8_t {
  noListener = 1,  // nothing listens on the port
  busy = 2,        // the guest's stream limit or the port's backlog is full
  idReused = 3,    // the id is not above every id of this host session
};

inline constexpr std::string_view kHelloMagic = "NBGLINK1";
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kLengthBytes = 4;
inline constexpr std::size_t kHeaderBytes = kLengthBytes + 1 + 4;  // length, type, stream id
inline constexpr std::uint32_t kMinFrameLength = 5;                // type and stream id
inline constexpr std::size_t kMaxDataBytes = 65536;
inline constexpr std::uint32_t kMaxFrameLength = kMinFrameLength + kMaxDataBytes;  // 65,541
// The most bytes one frame takes on the wire, length field included.
inline constexpr std::size_t kMaxWireFrameBytes = kLengthBytes + kMaxFrameLength;
inline constexpr std::size_t kHelloPayloadBytes = kHelloMagic.size() + 2 + 8 + 8;  // 26
inline constexpr std::size_t kHelloWireBytes = kHeaderBytes + kHelloPayloadBytes;   // 35
// Each direction of a stream starts with this credit, and a window never grows beyond it.
inline constexpr std::uint32_t kWindowBytes = 262144;

struct Hello {
  std::uint64_t ownNonce = 0;       // the sender's session nonce, never 0
  std::uint64_t lastPeerNonce = 0;  // the last nonce the sender saw from us, 0 for none
  bool operator==(const Hello&) const = default;
};

// One frame with its payload read into typed fields; only the fields of its type are meaningful.
struct Frame {
  FrameType type = FrameType::hello;
  std::uint32_t stream = 0;
  Hello hello{};                                // hello
  std::uint32_t port = 0;                       // open
  RefuseReason reason = RefuseReason::noListener;  // refuse
  std::uint32_t credit = 0;                     // credit
  std::string data;                             // data
  bool operator==(const Frame&) const = default;

  static Frame makeHello(Hello h);
  static Frame makeOpen(std::uint32_t stream, std::uint32_t port);
  static Frame makeAccept(std::uint32_t stream);
  static Frame makeRefuse(std::uint32_t stream, RefuseReason reason);
  static Frame makeData(std::uint32_t stream, std::string bytes);
  static Frame makeCredit(std::uint32_t stream, std::uint32_t increment);
  static Frame makeEof(std::uint32_t stream);
  static Frame makeClose(std::uint32_t stream);
};

// Why a frame was refused. Every one of them makes the receiver resynchronise.
enum class FrameFault : std::uint8_t {
  badLength,       // length outside 5 to 65,541
  unknownType,     // type outside 1 to 8
  wrongDirection,  // a type that may not travel from this sender
  helloOnStream,   // a hello with a stream id other than 0
  noStreamId,      // a stream frame with id 0
  badPayloadSize,  // the payload size the type does not allow
  badHello,        // wrong magic or version, or own nonce 0
  badRefuseReason, // a refuse reason outside 1 to 3
};
std::string_view describe(FrameFault fault) noexcept;

// Whether `sender` may send frames of type `type`.
bool maySend(Side sender, FrameType type) noexcept;

// The fault a frame from `sender` has, checked as the receiver checks it; none for a good frame.
std::optional<FrameFault> check(const Frame& frame, Side sender) noexcept;

// Appends the frame's wire bytes. The frame must pass check() for some sender (a data frame of 1 to
// 65,536 bytes, a known refuse reason, a hello with a non-zero own nonce); otherwise throws
// std::invalid_argument, as that is the caller's mistake, never the peer's.
void appendFrame(std::string& out, const Frame& frame);
std::string encodeFrame(const Frame& frame);
// appendFrame without a data frame's payload, which the caller writes straight after these bytes
// (e.g. with writev), so the payload is never copied into an encoding buffer. Same checks.
void appendFrameHead(std::string& out, const Frame& frame);

}  // namespace nimbar::guestlink

// The guest agent's channel ports, and the small frames that open a forwarded TCP connection on
// the forward port. Those frames share the frame header layout but are read with exact-length
// reads, not with FrameDecoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kit/codec/bytes.h"

namespace nimbar {

enum class GuestPort : std::uint32_t {
  control = 1020,
  terminal = 1021,
  events = 1022,
  bulk = 1023,
  shell = 1019,
  forward = 1018,
};

inline constexpr std::array<GuestPort, 6> kGuestPortCases = {GuestPort::control, GuestPort::terminal,
                                                             GuestPort::events,  GuestPort::bulk,
                                                             GuestPort::shell,   GuestPort::forward};
inline constexpr std::uint32_t firstUnprivilegedPort = 1024;

std::optional<GuestPort> guestPortFrom(std::uint32_t rawValue) noexcept;

namespace PortForwardFrame {

inline constexpr std::uint8_t openType = 1;
inline constexpr std::uint8_t readyType = 2;
inline constexpr std::uint8_t refusedType = 3;
inline constexpr std::uint32_t openPayload = 4;
inline constexpr std::uint32_t refusedPayload = 1;
inline constexpr std::size_t headerLength = 5;

enum class Refusal : std::uint8_t {
  notForwarded = 1,
  dialFailed = 2,
  full = 3,
  notReady = 4,
  malformed = 5,
};
std::optional<Refusal> refusalFrom(std::uint8_t byte) noexcept;

// The guest's answer to an open frame; a refusal keeps the reason byte as it came.
struct Answer {
  enum class Kind : std::uint8_t { refused, ready };
  Kind kind = Kind::ready;
  std::uint8_t reason = 0;  // meaningful for refused only

  static Answer ready() { return {Kind::ready, 0}; }
  static Answer refused(std::uint8_t reason) { return {Kind::refused, reason}; }
  bool operator==(const Answer& o) const {
    return kind == o.kind && (kind == Kind::ready || reason == o.reason);
  }
};

// The 9 bytes asking the guest to connect to `port`; throws outside 1 to 65535.
Bytes open(std::int64_t port);
Bytes ready();
Bytes refusedFrame(std::uint8_t reason);

// The port of a complete open frame; throws on anything else.
std::uint32_t decodeOpen(std::span<const std::byte> bytes);
// From the first 5 bytes of an answer, how many payload bytes follow (0 or 1); throws.
std::size_t answerPayloadLength(std::span<const std::byte> header);
Answer decodeAnswer(std::span<const std::byte> bytes);
// The words for a refusal reason, for any byte.
std::string words(std::uint8_t reason);

}  // namespace PortForwardFrame

}  // namespace nimbar

// Frames of the guest channels: a four-byte big-endian payload length, a type byte and the
// payload. FrameDecoder turns bytes arriving in arbitrary pieces back into frames; the guest agent
// reads and writes the same format with the same limit and the same order of header checks.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kit/codec/bytes.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar {

// A set of frame type bytes.
using FrameTypeSet = std::bitset<256>;

namespace MessageFrameType {
inline constexpr std::uint8_t json = 1;
// Control and events channels carry JSON frames only.
inline const FrameTypeSet allowed{std::uint64_t{1} << json};
}  // namespace MessageFrameType

class Frame {
 public:
  static constexpr std::size_t maxPayloadLength = 1'048'576;
  static constexpr std::size_t headerLength = 5;

  // Throws frameTooLong when the payload is above maxPayloadLength.
  Frame(std::uint8_t type, Bytes payload);
  Frame(std::uint8_t type, std::span<const std::byte> payload);

  std::uint8_t type() const noexcept { return type_; }
  const Bytes& payload() const noexcept { return payload_; }
  std::string_view payloadText() const noexcept { return asText(payload_); }

  Bytes encoded() const;
  // Appends the encoded frame to `out`.
  void encodeInto(Bytes& out) const;

  bool operator==(const Frame&) const = default;

 private:
  friend class FrameDecoder;
  struct Checked {};
  Frame(Checked, std::uint8_t type, Bytes payload) noexcept : type_(type), payload_(std::move(payload)) {}

  std::uint8_t type_ = 0;
  Bytes payload_;
};

// Incremental reader of one framed stream. One decoder serves one connection; after a refusal it
// stays failed and throws the same error on every call.
class FrameDecoder {
 public:
  // The payload limit is clamped into 0 to Frame::maxPayloadLength.
  explicit FrameDecoder(FrameTypeSet allowedTypes = MessageFrameType::allowed,
                        std::int64_t maxPayloadLength = static_cast<std::int64_t>(Frame::maxPayloadLength));

  // Consumes bytes from the front of `input` and returns the next complete frame, or nothing
  // when more bytes are needed. Bytes after a returned frame stay in `input`.
  std::optional<Frame> next(std::span<const std::byte>& input);

  // At the end of the stream: throws when it ended inside a frame or the decoder had failed.
  void finish() const;

  std::size_t bufferedByteCount() const noexcept;
  bool hasPartialFrame() const noexcept { return bufferedByteCount() > 0; }
  std::size_t maxPayloadLength() const noexcept { return maxPayloadLength_; }

  // Every frame of a complete byte sequence; throws when any frame is refused or cut short.
  static std::vector<Frame> decodeAll(std::span<const std::byte> bytes,
                                      FrameTypeSet allowedTypes = MessageFrameType::allowed);

 private:
  std::optional<Frame> step(std::span<const std::byte>& input);
  void startPayload();

  FrameTypeSet allowedTypes_;
  std::size_t maxPayloadLength_;
  std::array<std::byte, Frame::headerLength> header_{};
  std::size_t headerHeld_ = 0;
  std::uint8_t frameType_ = 0;
  std::size_t expectedLength_ = 0;
  Bytes payload_;
  bool readingPayload_ = false;
  std::exception_ptr failure_;  // the first refusal, thrown again as it was
};

}  // namespace nimbar

// Frames of the guest channels, guest side: a per-channel Reader over kit's FrameDecoder, one-call
// frame writes, and kit's refusals turned into the guest's error values.
//
// Kit holds the one codec (frame layout, limits, the order of header checks and their texts).
// This layer only reads the stream, keeps the first failure and words refusals as the guest does:
// "refused a vsock frame: <detail>" and "refused a vsock message (<context>): <detail>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "guest/linux/internal/link/stream.h"
#include "guest/linux/internal/result/error.h"
#include "kit/guest/frame.h"
#include "kit/guest/guest_port.h"

namespace nimbar::guest::proto {

using Frame = nimbar::Frame;

inline constexpr std::size_t HeaderLength = Frame::headerLength;
inline constexpr std::size_t MaxPayload = Frame::maxPayloadLength;
inline constexpr std::uint8_t FrameTypeJSON = MessageFrameType::json;
inline constexpr std::size_t BulkPayloadBytes = 262144;
inline constexpr std::size_t TerminalPayloadBytes = 65536;
inline constexpr std::uint32_t PortForward = static_cast<std::uint32_t>(GuestPort::forward);
inline constexpr std::uint32_t PortShell = static_cast<std::uint32_t>(GuestPort::shell);
inline constexpr std::uint32_t PortControl = static_cast<std::uint32_t>(GuestPort::control);
inline constexpr std::uint32_t PortTerminal = static_cast<std::uint32_t>(GuestPort::terminal);
inline constexpr std::uint32_t PortEvents = static_cast<std::uint32_t>(GuestPort::events);
inline constexpr std::uint32_t PortBulk = static_cast<std::uint32_t>(GuestPort::bulk);
inline constexpr std::uint32_t FirstUnprivilegedPort = firstUnprivilegedPort;

// The guest's error for an exception of kit: a wire refusal keeps its context and detail in the
// guest's wording; any other failure keeps its message.
result::Error fromKit(const std::exception& e);
// Runs `f`, turning what kit throws into the guest's error.
template <class F>
auto guarded(F&& f) -> result::Result<decltype(f())> {
  try {
    return f();
  } catch (const std::exception& e) {
    return fromKit(e);
  }
}
template <class F>
result::Status guardedStatus(F&& f) {
  try {
    f();
    return {};
  } catch (const std::exception& e) {
    return fromKit(e);
  }
}

// Cuts one connection's bytes into frames under the channel's allowed types and payload limit.
// The first failure is remembered and returned again without touching the stream; a clean end
// at a frame boundary is ErrEndOfStream and is not remembered.
class Reader {
 public:
  Reader(link::Reader& stream, FrameTypeSet allowed, std::size_t limit);
  // Control and events: JSON frames up to MaxPayload.
  static Reader json(link::Reader& stream) { return Reader(stream, MessageFrameType::allowed, MaxPayload); }
  // Bulk: types 1 to 4 up to BulkPayloadBytes.
  static Reader bulk(link::Reader& stream);
  // Terminal and shell: types 1 to 6 up to TerminalPayloadBytes.
  static Reader terminal(link::Reader& stream);

  result::Result<Frame> readFrame();

 private:
  link::Reader* stream_;
  FrameDecoder decoder_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::optional<result::Error> err_;
};

// Writes a frame in one write, so a writer that serialises its calls never interleaves frames.
result::Status writeFrame(link::Writer& w, const Frame& frame, std::chrono::steady_clock::duration timeout);

// The payload of a JSON frame; another type is refused as "unknown frame type 0x<type>".
result::Result<std::string_view> jsonPayload(const Frame& frame);

}  // namespace nimbar::guest::proto

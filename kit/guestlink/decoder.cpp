#include "kit/guestlink/decoder.h"

#include <algorithm>
#include <cstring>

#include "kit/guestlink/wire_bytes.h"

namespace nimbar::guestlink {

namespace {

// Length 31, type hello, stream 0: the bytes before the magic of every hello frame.
constexpr char kHelloHead[] = {0, 0, 0, 31, 1, 0, 0, 0, 0};
constexpr std::size_t kHelloHeadBytes = sizeof(kHelloHead);
static_assert(kHelloHeadBytes == kHeaderBytes);
static_assert(kHelloWireBytes == kHeaderBytes + kHelloPayloadBytes);

}  // namespace

Decoder::Decoder(Side self) : sender_(peerOf(self)) { buffer_.reserve(kMaxWireFrameBytes); }

void Decoder::take(std::string_view& input, std::size_t want) {
  const std::size_t n = std::min(want, input.size());
  buffer_.append(input.substr(0, n));
  input.remove_prefix(n);
}

void Decoder::dropFirstByte(std::string_view& input) {
  if (!buffer_.empty()) {
    buffer_.erase(0, 1);
  } else {
    input.remove_prefix(1);
  }
  scanning_ = true;
}

// True once a whole hello frame stands at the front of buffer_.
bool Decoder::scan(std::string_view& input) {
  for (;;) {
    take(input, kMaxWireFrameBytes - buffer_.size());
    std::size_t from = kHelloHeadBytes;
    for (;;) {
      const std::size_t magicAt = buffer_.find(kHelloMagic, from);
      if (magicAt == std::string::npos) break;
      from = magicAt + 1;
      const std::size_t start = magicAt - kHelloHeadBytes;
      if (std::memcmp(buffer_.data() + start, kHelloHead, kHelloHeadBytes) != 0) continue;
      const std::string_view candidate = std::string_view(buffer_).substr(start, kHelloWireBytes);
      const std::string_view payload = candidate.substr(kHeaderBytes);
      if (payload.size() >= 10 && wire::readU16(payload.substr(8)) != kVersion) continue;
      if (payload.size() >= 18 && wire::readU64(payload.substr(10)) == 0) continue;
      // A candidate cut short by the end of the buffer sits within the tail kept below.
      if (candidate.size() < kHelloWireBytes) break;
      buffer_.erase(0, start);
      scanning_ = false;
      return true;
    }
    // Keep what could still be the start of a hello frame.
    if (buffer_.size() >= kHelloWireBytes) buffer_.erase(0, buffer_.size() - (kHelloWireBytes - 1));
    if (input.empty()) return false;
  }
}

Decoded Decoder::next(std::string_view& input) {
  if (scanning_ && !scan(input)) return NeedMore{};

  // Work on the caller's bytes directly while nothing is buffered; copy only a partial frame.
  if (!buffer_.empty() && buffer_.size() < kHeaderBytes) take(input, kHeaderBytes - buffer_.size());
  std::string_view window = buffer_.empty() ? input : std::string_view(buffer_);
  if (window.size() < kHeaderBytes) {
    if (buffer_.empty()) take(input, input.size());
    return NeedMore{};
  }
  const std::uint32_t length = wire::readU32(window);
  const auto type = static_cast<std::uint8_t>(window[4]);
  const std::uint32_t stream = wire::readU32(window.substr(5));
  if (auto fault = wire::checkHeader(length, type, stream, sender_)) {
    dropFirstByte(input);
    return *fault;
  }
  const std::size_t total = kLengthBytes + length;  // at most kMaxWireFrameBytes: checked above
  if (!buffer_.empty() && buffer_.size() < total) {
    take(input, total - buffer_.size());
    window = buffer_;
  }
  if (window.size() < total) {
    if (buffer_.empty()) take(input, input.size());
    return NeedMore{};
  }
  Frame frame;
  frame.type = static_cast<FrameType>(type);
  frame.stream = stream;
  if (auto fault = wire::readPayload(frame.type, window.substr(kHeaderBytes, length - kMinFrameLength), frame)) {
    dropFirstByte(input);
    return *fault;
  }
  if (!buffer_.empty()) {
    buffer_.erase(0, total);
  } else {
    input.remove_prefix(total);
  }
  return frame;
}

}  // namespace nimbar::guestlink

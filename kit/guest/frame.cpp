#include "kit/guest/frame.h"

#include <algorithm>
#include <utility>

#include "kit/guest/guest_wire_error.h"

namespace nimbar {

Frame::Frame(std::uint8_t type, Bytes payload) : type_(type), payload_(std::move(payload)) {
  if (payload_.size() > maxPayloadLength) throw GuestWireError::frameTooLong(payload_.size());
}

Frame::Frame(std::uint8_t type, std::span<const std::byte> payload) : type_(type) {
  if (payload.size() > maxPayloadLength) throw GuestWireError::frameTooLong(payload.size());
  payload_.assign(payload.begin(), payload.end());
}

void Frame::encodeInto(Bytes& out) const {
  const auto n = static_cast<std::uint32_t>(payload_.size());
  const std::byte header[headerLength] = {std::byte(n >> 24), std::byte(n >> 16), std::byte(n >> 8),
                                          std::byte(n), std::byte(type_)};
  out.reserve(out.size() + headerLength + payload_.size());
  out.insert(out.end(), header, header + headerLength);
  out.insert(out.end(), payload_.begin(), payload_.end());
}

Bytes Frame::encoded() const {
  Bytes out;
  encodeInto(out);
  return out;
}

FrameDecoder::FrameDecoder(FrameTypeSet allowedTypes, std::int64_t maxPayloadLength)
    : allowedTypes_(allowedTypes),
      maxPayloadLength_(static_cast<std::size_t>(
          std::clamp<std::int64_t>(maxPayloadLength, 0, static_cast<std::int64_t>(Frame::maxPayloadLength)))) {}

std::size_t FrameDecoder::bufferedByteCount() const noexcept {
  return readingPayload_ ? payload_.size() + Frame::headerLength : headerHeld_;
}

std::optional<Frame> FrameDecoder::next(std::span<const std::byte>& input) {
  if (failure_) std::rethrow_exception(failure_);
  try {
    return step(input);
  } catch (const NimbarError&) {
    failure_ = std::current_exception();
    throw;
  }
}

std::optional<Frame> FrameDecoder::step(std::span<const std::byte>& input) {
  for (;;) {
    if (input.empty()) return std::nullopt;
    if (!readingPayload_) {
      const std::size_t take = std::min(Frame::headerLength - headerHeld_, input.size());
      std::copy_n(input.begin(), take, header_.begin() + static_cast<std::ptrdiff_t>(headerHeld_));
      headerHeld_ += take;
      input = input.subspan(take);
      if (headerHeld_ < Frame::headerLength) return std::nullopt;
      startPayload();
    }
    const std::size_t take = std::min(expectedLength_ - payload_.size(), input.size());
    payload_.insert(payload_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
    input = input.subspan(take);
    if (payload_.size() == expectedLength_) {
      Frame frame(Frame::Checked{}, frameType_, std::exchange(payload_, Bytes{}));
      headerHeld_ = 0;
      expectedLength_ = 0;
      frameType_ = 0;
      readingPayload_ = false;
      return frame;
    }
  }
}

void FrameDecoder::startPayload() {
  const auto b = [this](std::size_t i) { return static_cast<std::uint32_t>(header_[i]); };
  const std::uint32_t length = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  // The length is tested before the type: a header wrong both ways is refused for its length.
  if (length > maxPayloadLength_) throw GuestWireError::frameTooLong(length, maxPayloadLength_);
  const auto type = static_cast<std::uint8_t>(header_[4]);
  if (!allowedTypes_.test(type)) throw GuestWireError::unknownFrameType(type);
  frameType_ = type;
  expectedLength_ = length;
  payload_.clear();
  payload_.reserve(length);
  readingPayload_ = true;
}

void FrameDecoder::finish() const {
  if (failure_) std::rethrow_exception(failure_);
  if (hasPartialFrame()) throw GuestWireError::frameCutShort(bufferedByteCount());
}

std::vector<Frame> FrameDecoder::decodeAll(std::span<const std::byte> bytes, FrameTypeSet allowedTypes) {
  FrameDecoder decoder(allowedTypes);
  std::vector<Frame> frames;
  while (auto frame = decoder.next(bytes)) frames.push_back(std::move(*frame));
  decoder.finish();
  return frames;
}

}  // namespace nimbar

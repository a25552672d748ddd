#include "kit/gatewaywire/gateway_frame.h"

#include "kit/access/secret.h"

namespace nimbar {

GatewayFrame& GatewayFrame::operator=(GatewayFrame&& other) noexcept {
  if (this != &other) {
    release();
    storage_ = std::move(other.storage_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void GatewayFrame::wipe() noexcept { wipeMemory(storage_.get(), size_); }

void GatewayFrame::release() noexcept {
  wipe();
  storage_.reset();
  size_ = 0;
}

std::string GatewayFrame::description() const { return "frame of " + std::to_string(size_) + " bytes"; }

namespace GatewayWire {

GatewayResult<std::size_t> payloadSize(std::span<const std::uint8_t> header) {
  if (header.size() < headerBytes) return GatewayWireError::of(GatewayWireError::Kind::truncated);
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n == 0) return GatewayWireError::of(GatewayWireError::Kind::emptyFrame);
  if (n > maxFrameBytes) return GatewayWireError::of(GatewayWireError::Kind::frameTooLarge);
  return std::size_t{n};
}

void writeHeader(std::uint32_t length, std::uint8_t* out) noexcept {
  out[0] = static_cast<std::uint8_t>(length >> 24);
  out[1] = static_cast<std::uint8_t>(length >> 16);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
}

}  // namespace GatewayWire
}  // namespace nimbar

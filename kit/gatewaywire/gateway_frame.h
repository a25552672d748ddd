// Frames of the gateway wire: a 4-byte big-endian payload length, then 1 to 1 MiB of UTF-8 JSON.
// GatewayFrame owns the bytes of one written frame (a control frame may carry credential secrets)
// and zeroes them when wiped and before they are freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "kit/gatewaywire/gateway_wire_error.h"
#include "kit/gatewaywire/gateway_wire_limits.h"

namespace nimbar {

class GatewayFrame {
 public:
  // Takes a buffer of exactly `size` bytes: header and payload.
  GatewayFrame(std::unique_ptr<std::uint8_t[]> storage, std::size_t size) noexcept
      : storage_(std::move(storage)), size_(size) {}
  GatewayFrame(GatewayFrame&& other) noexcept
      : storage_(std::move(other.storage_)), size_(std::exchange(other.size_, 0)) {}
  GatewayFrame& operator=(GatewayFrame&& other) noexcept;
  GatewayFrame(const GatewayFrame&) = delete;
  GatewayFrame& operator=(const GatewayFrame&) = delete;
  ~GatewayFrame() { release(); }

  // Lends every byte (header and payload) for the call only.
  template <class F>
  decltype(auto) withBytes(F&& f) const {
    return std::forward<F>(f)(std::span<const std::uint8_t>(storage_.get(), size_));
  }

  std::size_t size() const noexcept { return size_; }
  // Zeroes every byte; the size stays. May be called any number of times.
  void wipe() noexcept;
  // "frame of <n> bytes"; never the content.
  std::string description() const;

 private:
  void release() noexcept;

  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t size_ = 0;
};

namespace GatewayWire {

// The payload length of a 4-byte header read from its first byte on: 1 to 1 MiB, else
// emptyFrame or frameTooLarge. `header` must hold at least four bytes.
GatewayResult<std::size_t> payloadSize(std::span<const std::uint8_t> header);
// Writes `length` into four bytes, most significant first.
void writeHeader(std::uint32_t length, std::uint8_t* out) noexcept;

}  // namespace GatewayWire
}  // namespace nimbar

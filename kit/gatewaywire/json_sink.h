// The byte sink of the gateway wire's hand-made JSON writer. Without a buffer it only counts, so a
// frame is written in two passes: one to count, one into storage of exactly that size, and no byte
// (a credential secret among them) is ever moved or copied after it is written. Counting stops
// once past the largest frame, so a message far too large costs no more than 1 MiB of counting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/gatewaywire/gateway_wire_limits.h"

namespace nimbar {

class JSONSink {
 public:
  static constexpr std::uint64_t countLimit = GatewayWire::maxFrameBytes;

  JSONSink() noexcept = default;  // counting only
  JSONSink(std::uint8_t* buffer, std::size_t capacity) noexcept : buffer_(buffer), capacity_(capacity) {}

  std::uint64_t count() const noexcept { return count_; }
  // True once a counting sink has passed the largest frame: the caller may stop writing.
  bool full() const noexcept { return count_ > countLimit; }

  void byte(std::uint8_t b) noexcept {
    if (buffer_ != nullptr && count_ < capacity_) buffer_[count_] = b;
    ++count_;
  }
  void raw(std::string_view text) noexcept;
  void escaped(std::uint8_t b) noexcept;
  void string(std::string_view text) noexcept;
  void string(std::span<const std::byte> bytes) noexcept;
  void strings(const std::vector<std::string>& list) noexcept;
  void integer(std::int64_t value) noexcept;

 private:
  void escapedRun(const std::uint8_t* p, std::size_t n) noexcept;

  std::uint8_t* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace nimbar

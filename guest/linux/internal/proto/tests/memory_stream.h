// An in-memory byte stream for the proto tests: hands out its bytes in pieces of a given size and
// counts the reads, so a test can see that a reader stopped reading.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "guest/linux/internal/link/stream.h"

namespace nimbar::guest::proto::testing {

class MemoryStream : public link::Reader {
 public:
  explicit MemoryStream(std::string bytes, std::size_t piece = 1 << 20) : bytes_(std::move(bytes)), piece_(piece) {}
  result::Result<std::size_t> read(std::span<char> buffer) override {
    ++reads;
    const auto n = std::min({buffer.size(), bytes_.size() - pos_, piece_});
    std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t left() const { return bytes_.size() - pos_; }
  int reads = 0;

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  std::size_t piece_;
};

inline std::string header(std::uint32_t length, std::uint8_t type) {
  std::string h;
  for (int i = 3; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  h.push_back(static_cast<char>(type));
  return h;
}

}  // namespace nimbar::guest::proto::testing

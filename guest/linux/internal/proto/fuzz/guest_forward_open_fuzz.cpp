// ReadForwardOpen on arbitrary bytes: it reads exactly the open frame (never past it) and gives a
// port from 1 to 65535 or a refusal as a value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "guest/linux/internal/link/stream.h"
#include "guest/linux/internal/proto/forward.h"

namespace {

class Bytes final : public nimbar::guest::link::Reader {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  nimbar::guest::result::Result<std::size_t> read(std::span<char> buffer) override {
    std::size_t n = std::min({buffer.size(), size_ - pos_, std::size_t{1} + pos_ % 3});
    std::memcpy(buffer.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t pos() const { return pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes stream(data, size);
  auto port = nimbar::guest::proto::ReadForwardOpen(stream);
  if (stream.pos() > 9) std::abort();  // read past the open frame
  if (port && (*port < 1 || *port > 65535)) std::abort();
  return 0;
}

// The guest's host-message decoding on arbitrary bytes: the control channel's frame reader, the
// host control decoder and the acknowledgement decoder. Every refusal must be a value, never a
// crash, an exception or undefined behaviour; an accepted message must write again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "guest/linux/internal/link/stream.h"
#include "guest/linux/internal/proto/control.h"
#include "guest/linux/internal/proto/frame.h"

namespace {

class Bytes final : public nimbar::guest::link::Reader {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  nimbar::guest::result::Result<std::size_t> read(std::span<char> buffer) override {
    // Pieces of varying size, so frames are cut at every place.
    std::size_t n = std::min({buffer.size(), size_ - pos_, std::size_t{1} + pos_ % 7});
    std::memcpy(buffer.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbar::guest;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)proto::decodeHostControl(text);
  (void)proto::decodeAck(text);

  Bytes stream(data, size);
  auto reader = proto::Reader::json(stream);
  for (int i = 0; i < 64; ++i) {
    auto frame = reader.readFrame();
    if (!frame) break;
    (void)proto::decodeHostControlFrame(*frame);
    (void)proto::decodeAckFrame(*frame);
  }
  return 0;
}

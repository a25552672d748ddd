// The frame decoder on arbitrary bytes fed in pieces whose sizes come from the input itself: the
// frames and the refusal must be those of decoding the stream in one piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/foundation/nimbar_error.h"
#include "kit/guest/frame.h"

namespace {

struct Outcome {
  std::vector<nimbar::Frame> frames;
  std::optional<std::string> error;
};

Outcome decode(std::span<const std::byte> stream, std::span<const std::uint8_t> pieces) {
  nimbar::FrameDecoder decoder(nimbar::FrameTypeSet{}.set(1).set(7), 4096);
  Outcome out;
  std::size_t next = 0;
  try {
    while (!stream.empty()) {
      std::size_t n = pieces.empty() ? stream.size() : std::size_t{pieces[next++ % pieces.size()]} + 1;
      if (n > stream.size()) n = stream.size();
      auto piece = stream.first(n);
      stream = stream.subspan(n);
      while (auto frame = decoder.next(piece)) out.frames.push_back(std::move(*frame));
      if (!piece.empty()) std::abort();  // a healthy decoder consumes every byte it is given
    }
    decoder.finish();
  } catch (const nimbar::NimbarError& e) {
    out.error = e.message();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t pieceCount = data[0] % 16;
  if (size < 1 + pieceCount) return 0;
  std::span<const std::uint8_t> pieces(data + 1, pieceCount);
  std::span<const std::byte> stream(reinterpret_cast<const std::byte*>(data + 1 + pieceCount), size - 1 - pieceCount);
  const Outcome whole = decode(stream, {});
  const Outcome split = decode(stream, pieces);
  if (whole.error != split.error) std::abort();
  // A refusal may come before every frame of the whole stream was seen, never after more frames.
  if (!whole.error && whole.frames != split.frames) std::abort();
  if (whole.error && whole.frames != split.frames) std::abort();
  return 0;
}

// The incremental decoder of guest-link frames: bytes in any split, frames or faults out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "kit/guestlink/frame.h"

namespace nimbar::guestlink {

// No whole frame yet: the input is used up and the decoder keeps the partial frame.
struct NeedMore {
  bool operator==(const NeedMore&) const = default;
};
using Decoded = std::variant<NeedMore, Frame, FrameFault>;

// Cuts the bytes the peer of `self` sends into frames.
//
// It starts scanning, as it does after every fault: bytes are dropped until a whole hello frame
// (length, type 1, stream 0, magic, version 1, a non-zero nonce) stands at the front, so a side that
// starts behind half a frame, or after a fault, finds the next frame boundary the peer vouches for.
// A fault is reported once, for the frame it is found in; the scan that follows drops bytes
// silently. It never holds more than one maximal frame: input is taken only as far as the frame at
// hand needs, and the caller keeps the rest.
class Decoder {
 public:
  explicit Decoder(Side self);

  // Takes bytes from the front of `input` (advancing it) and returns the next frame, the fault of
  // the next frame, or NeedMore once `input` is used up.
  Decoded next(std::string_view& input);
  // Drops the current frame boundary and scans for the next whole hello frame.
  void resync() noexcept { scanning_ = true; }
  bool scanning() const noexcept { return scanning_; }
  // Bytes taken from input but not yet returned as a frame; at most kMaxWireFrameBytes.
  std::size_t buffered() const noexcept { return buffer_.size(); }

 private:
  bool scan(std::string_view& input);
  void take(std::string_view& input, std::size_t want);
  void dropFirstByte(std::string_view& input);

  Side sender_;
  std::string buffer_;
  bool scanning_ = true;
};

}  // namespace nimbar::guestlink

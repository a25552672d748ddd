#include "kit/guest/guest_wire_error.h"

#include <string>

namespace nimbar::GuestWireError {

GuestWireRefusal message(std::string_view context, std::string_view detail) {
  std::string text;
  text.reserve(context.size() + detail.size() + 32);
  text.append("Refused a vsock message (").append(context).append("): ").append(detail).append(".");
  return GuestWireRefusal(GuestWireRefusal::Kind::message, std::string(context), std::string(detail), std::move(text));
}

GuestWireRefusal refused(std::string_view detail) {
  std::string text = "Refused a vsock frame: ";
  text.append(detail).append(".");
  return GuestWireRefusal(GuestWireRefusal::Kind::frame, std::string(), std::string(detail), std::move(text));
}

GuestWireRefusal frameTooLong(std::uint64_t length, std::uint64_t limit) {
  return refused("the payload is " + std::to_string(length) + " bytes, more than the limit of " +
                 std::to_string(limit));
}

GuestWireRefusal frameCutShort(std::size_t held) {
  return refused("the stream ended inside a frame after " + std::to_string(held) + " bytes");
}

GuestWireRefusal unknownFrameType(std::uint8_t type) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  if (type >= 16) hex += kHex[type >> 4];
  hex += kHex[type & 15];
  return refused("unknown frame type 0x" + hex);
}

}  // namespace nimbar::GuestWireError

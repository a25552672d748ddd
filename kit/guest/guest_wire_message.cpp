#include "kit/guest/guest_wire_message.h"

#include "kit/guest/guest_wire_error.h"

namespace nimbar::GuestWireMessage {

std::string_view jsonPayload(const Frame& frame) {
  if (frame.type() != MessageFrameType::json) throw GuestWireError::unknownFrameType(frame.type());
  return frame.payloadText();
}

Frame jsonFrame(std::string_view payload) {
  const auto* p = reinterpret_cast<const std::byte*>(payload.data());
  return Frame(MessageFrameType::json, std::span<const std::byte>(p, payload.size()));
}

}  // namespace nimbar::GuestWireMessage

// What every JSON message of the guest channels shares: it travels as the payload of one frame
// of the JSON type. A message type M offers `static M decode(std::string_view payload)` and
// `std::string payload() const`; these helpers put it into a frame and take it out of one.
#pragma once

#include <string>
#include <string_view>

#include "kit/guest/frame.h"

namespace nimbar::GuestWireMessage {

// The payload of a JSON frame; any other frame type is refused before the payload is looked at.
std::string_view jsonPayload(const Frame& frame);
// A JSON frame holding `payload`; refused when the payload is above the frame limit.
Frame jsonFrame(std::string_view payload);

template <class M>
M decode(const Frame& frame) {
  return M::decode(jsonPayload(frame));
}

template <class M>
Frame frame(const M& message) {
  return jsonFrame(message.payload());
}

}  // namespace nimbar::GuestWireMessage

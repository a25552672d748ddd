// The refusals of the guest wire protocol. Every refused frame or message becomes a NimbarError
// with code invalidState whose message names what was refused and why; the guest agent words its
// own refusals the same way, so both ends report a broken stream alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kit/foundation/nimbar_error.h"

namespace nimbar {

// A refused frame or message. It is a NimbarError like any other, and it keeps its parts, so a
// caller that words the refusal its own way (the guest agent) needs no parsing of the message.
class GuestWireRefusal : public NimbarError {
 public:
  enum class Kind : std::uint8_t { frame, message };
  GuestWireRefusal(Kind kind, std::string context, std::string detail, std::string message)
      : NimbarError(Code::invalidState, std::move(message)),
        kind_(kind),
        context_(std::move(context)),
        detail_(std::move(detail)) {}

  Kind kind() const noexcept { return kind_; }
  // Where the message was refused ("control, host to guest", "startAgent"); empty for a frame.
  const std::string& context() const noexcept { return context_; }
  // Why, in the words that follow the context.
  const std::string& detail() const noexcept { return detail_; }

 private:
  Kind kind_;
  std::string context_;
  std::string detail_;
};

}  // namespace nimbar

// Decoders that remember a refusal keep it as an exception_ptr, so a repeated throw is still a
// GuestWireRefusal and not a NimbarError cut down to its base.
namespace nimbar::GuestWireError {

// "Refused a vsock message (<context>): <detail>."
GuestWireRefusal message(std::string_view context, std::string_view detail);
// "Refused a vsock frame: <detail>."
GuestWireRefusal refused(std::string_view detail);
// "the payload is <length> bytes, more than the limit of <limit>"
GuestWireRefusal frameTooLong(std::uint64_t length, std::uint64_t limit = 1'048'576);
// "the stream ended inside a frame after <held> bytes"
GuestWireRefusal frameCutShort(std::size_t held);
// "unknown frame type 0x<type in lowercase hexadecimal>"
GuestWireRefusal unknownFrameType(std::uint8_t type);

}  // namespace nimbar::GuestWireError

// The refusals of the guest wire protocol. Every refused frame or message becomes a NimbarError
// with code invalidState whose message names what was refused and why; the guest agent words its
// own refusals the same way, so both ends report a broken stream alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::GuestWireError {

// "Refused a vsock message (<context>): <detail>."
NimbarError message(std::string_view context, std::string_view detail);
// "Refused a vsock frame: <detail>."
NimbarError refused(std::string_view detail);
// "the payload is <length> bytes, more than the limit of <limit>"
NimbarError frameTooLong(std::uint64_t length, std::uint64_t limit = 1'048'576);
// "the stream ended inside a frame after <held> bytes"
NimbarError frameCutShort(std::size_t held);
// "unknown frame type 0x<type in lowercase hexadecimal>"
NimbarError unknownFrameType(std::uint8_t type);

}  // namespace nimbar::GuestWireError

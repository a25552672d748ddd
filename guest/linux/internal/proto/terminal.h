// Terminal frames of the terminal and shell channels, guest side: the guest decodes what the host
// sends as travelling to the guest and encodes what it writes as travelling from it.
#pragma once

#include <optional>
#include <string>

#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/result/error.h"
#include "kit/run/terminal_frame.h"

namespace nimbar::guest::proto {

result::Result<TerminalFrame> DecodeTerminalFrame(const Frame& frame, TerminalDirection direction = TerminalDirection::toGuest);
// The complete frame, ready for one write; refused (nothing to write) when its checks fail.
result::Result<std::string> MarshalTerminalFrame(const TerminalFrame& frame,
                                                 TerminalDirection direction = TerminalDirection::fromGuest);

}  // namespace nimbar::guest::proto

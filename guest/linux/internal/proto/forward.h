// The forward channel's frames, guest side: the host's open frame, read with exact-length reads
// (5 header bytes, then 4 payload bytes), and the guest's two answers.
#pragma once

#include <cstdint>
#include <string>

#include "guest/linux/internal/link/stream.h"
#include "guest/linux/internal/result/error.h"
#include "kit/guest/guest_port.h"

namespace nimbar::guest::proto {

using ForwardRefusal = PortForwardFrame::Refusal;
inline constexpr std::uint32_t ForwardPortMin = 1;
inline constexpr std::uint32_t ForwardPortMax = 65535;

// The port of the open frame. A stream failure (its end included) comes back unchanged, an end
// inside the payload as link::ErrUnexpectedEnd(); a malformed frame is a frame refusal, which
// the caller answers with ForwardRefusal::malformed. Never reads past the open frame.
result::Result<std::uint32_t> ReadForwardOpen(link::Reader& stream);

std::string EncodeForwardReady();
std::string EncodeForwardRefused(ForwardRefusal reason);
// The words of a refusal reason, "reason <n>" for one it does not know.
std::string forwardRefusalText(std::uint8_t reason);

}  // namespace nimbar::guest::proto

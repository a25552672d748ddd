// Big-endian integers and the header and payload checks shared by the encoder and the decoder.
// Internal to kit/guestlink.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/guestlink/frame.h"

namespace nimbar::guestlink::wire {

inline std::uint64_t readBE(std::string_view b, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[i]);
  return v;
}
inline std::uint16_t readU16(std::string_view b) noexcept { return static_cast<std::uint16_t>(readBE(b, 2)); }
inline std::uint32_t readU32(std::string_view b) noexcept { return static_cast<std::uint32_t>(readBE(b, 4)); }
inline std::uint64_t readU64(std::string_view b) noexcept { return readBE(b, 8); }

inline void appendBE(std::string& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void appendU16(std::string& out, std::uint16_t v) { appendBE(out, v, 2); }
inline void appendU32(std::string& out, std::uint32_t v) { appendBE(out, v, 4); }
inline void appendU64(std::string& out, std::uint64_t v) { appendBE(out, v, 8); }

// The fault of a header from `sender`, judged from the length, type and stream id alone (every
// rule but the payload's contents), so a bad frame is refused before its payload is buffered.
std::optional<FrameFault> checkHeader(std::uint32_t length, std::uint8_t type, std::uint32_t stream,
                                      Side sender) noexcept;
// Reads a payload whose size checkHeader accepted into `out`; the fault of its contents if any.
std::optional<FrameFault> readPayload(FrameType type, std::string_view payload, Frame& out);

}  // namespace nimbar::guestlink::wire

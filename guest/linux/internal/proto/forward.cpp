#include "guest/linux/internal/proto/forward.h"

#include <array>

#include "guest/linux/internal/result/format.h"

namespace nimbar::guest::proto {

result::Result<std::uint32_t> ReadForwardOpen(link::Reader& stream) {
  std::array<char, PortForwardFrame::headerLength> header{};
  if (auto st = link::readFull(stream, header); !st) return st.error();
  const auto type = static_cast<std::uint8_t>(header[4]);
  if (type != PortForwardFrame::openType) return result::frameRefused("unknown frame type 0x" + result::hex(type));
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<std::uint8_t>(header[static_cast<std::size_t>(i)]);
  if (length != PortForwardFrame::openPayload)
    return result::frameRefused("the open frame's payload is " + std::to_string(length) + " bytes, not " +
                                std::to_string(PortForwardFrame::openPayload));
  std::array<char, PortForwardFrame::openPayload> payload{};
  if (auto st = link::readFull(stream, payload); !st) {
    if (st.is(result::ErrEndOfStream())) return link::ErrUnexpectedEnd();
    return st.error();
  }
  std::uint32_t port = 0;
  for (const char c : payload) port = (port << 8) | static_cast<std::uint8_t>(c);
  if (port < ForwardPortMin || port > ForwardPortMax)
    return result::frameRefused("the open frame's port " + std::to_string(port) + " is outside " +
                                std::to_string(ForwardPortMin) + " to " + std::to_string(ForwardPortMax));
  return port;
}

std::string EncodeForwardReady() { return std::string(asText(PortForwardFrame::ready())); }

std::string EncodeForwardRefused(ForwardRefusal reason) {
  return std::string(asText(PortForwardFrame::refusedFrame(static_cast<std::uint8_t>(reason))));
}

std::string forwardRefusalText(std::uint8_t reason) {
  // The host words a refusal from its side of the channel; these are the guest's words.
  if (auto r = PortForwardFrame::refusalFrom(reason)) {
    switch (*r) {
      case ForwardRefusal::notForwarded: return "the port is not forwarded for this run";
      case ForwardRefusal::dialFailed: return "nothing listens on the port in the VM";
      case ForwardRefusal::full: return "the run has the most forwarded connections open";
      case ForwardRefusal::notReady: return "the run is not ready or is ending";
      case ForwardRefusal::malformed: return "the open frame was refused";
    }
  }
  return "reason " + std::to_string(reason);
}

}  // namespace nimbar::guest::proto

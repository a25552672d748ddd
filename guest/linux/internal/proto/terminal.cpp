#include "guest/linux/internal/proto/terminal.h"

namespace nimbar::guest::proto {
namespace {

// Kit words these two refusals from the host's side ("(terminal): signal frame: ...", "(terminal):
// data frame: ..."); the guest names the frame kind in the context, as its other frame checks do.
std::optional<result::Error> guestWording(std::uint8_t type, const Bytes& payload) {
  if (type == TerminalFrameType::signal && payload.size() == 1) {
    const auto n = std::to_integer<unsigned>(payload[0]);
    if (n == 9) return result::messageRefused("terminal, signal", "KILL goes by the control channel");
    if (n != 1 && n != 2 && n != 3 && n != 15)
      return result::messageRefused("terminal, signal", std::to_string(n) + " is not 1, 2, 3 or 15");
  }
  if ((type == TerminalFrameType::data || type == TerminalFrameType::stderr) && payload.size() > TerminalPayloadBytes)
    return result::messageRefused(type == TerminalFrameType::data ? "terminal, data" : "terminal, stderr",
                                  std::to_string(payload.size()) + " bytes, more than " +
                                      std::to_string(TerminalPayloadBytes));
  return std::nullopt;
}

}  // namespace

result::Result<TerminalFrame> DecodeTerminalFrame(const Frame& frame, TerminalDirection direction) {
  if (auto e = guestWording(frame.type(), frame.payload())) return *e;
  return guarded([&] { return TerminalFrame::decode(frame, direction); });
}

result::Result<std::string> MarshalTerminalFrame(const TerminalFrame& frame, TerminalDirection direction) {
  if (const auto* d = std::get_if<TerminalFrame::Data>(&frame.value()))
    if (auto e = guestWording(TerminalFrameType::data, d->bytes)) return *e;
  if (const auto* d = std::get_if<TerminalFrame::Stderr>(&frame.value()))
    if (auto e = guestWording(TerminalFrameType::stderr, d->bytes)) return *e;
  return guarded([&] { return std::string(asText(frame.frame(direction).encoded())); });
}

}  // namespace nimbar::guest::proto

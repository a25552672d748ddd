// A record stream split on payloadSize as the record reader does: header, size judged, payload,
// decode; a short header or payload is a truncated frame. Every slice stays inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/gatewaywire/gateway_frame.h"
#include "kit/gatewaywire/record_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> stream(data, size);
  std::size_t at = 0;
  while (at < size) {
    if (size - at < nimbar::GatewayWire::headerBytes) return 0;  // truncated header
    const auto n = nimbar::GatewayWire::payloadSize(stream.subspan(at, nimbar::GatewayWire::headerBytes));
    if (!n.ok()) return 0;
    if (*n == 0 || *n > nimbar::GatewayWire::maxFrameBytes) std::abort();
    at += nimbar::GatewayWire::headerBytes;
    if (size - at < *n) return 0;  // truncated payload
    (void)nimbar::GatewayWire::decodeRecord(stream.subspan(at, *n));
    at += *n;
  }
  return 0;
}

// Event messages and acknowledgements on arbitrary payloads: decoded records write and read back
// to themselves; everything else is refused with NimbarError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/foundation/nimbar_error.h"
#include "kit/guest/fuzz/round_trip.h"
#include "kit/guest/guest_event_message.h"
#include "kit/guest/guest_port.h"

using nimbar::fuzz::roundTrip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  roundTrip<nimbar::GuestEventMessage>(payload);
  roundTrip<nimbar::EventAcknowledgement>(payload);
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  try {
    const auto port = nimbar::PortForwardFrame::decodeOpen(bytes);
    if (nimbar::PortForwardFrame::open(port) != nimbar::Bytes(bytes.begin(), bytes.end())) std::abort();
  } catch (const nimbar::NimbarError&) {
  }
  try {
    (void)nimbar::PortForwardFrame::decodeAnswer(bytes);
  } catch (const nimbar::NimbarError&) {
  }
  return 0;
}

// Both control message sets on arbitrary payloads: a payload either decodes to a message that
// writes and reads back to itself, or is refused with NimbarError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/foundation/nimbar_error.h"
#include "kit/guest/fuzz/round_trip.h"
#include "kit/guest/guest_control_message.h"
#include "kit/guest/host_control_message.h"

using nimbar::fuzz::roundTrip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  roundTrip<nimbar::GuestControlMessage>(payload);
  roundTrip<nimbar::HostControlMessage>(payload);
  (void)nimbar::GuestControlMessage::helloProtocolNumber(payload);
  return 0;
}

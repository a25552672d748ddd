// Decoding of record frames: the payload must be UTF-8 and one JSON envelope {version, type, body}
// whose body the decoder of its type reads strictly and checks field by field. The first fault
// decides and no partial record comes back.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kit/gatewaywire/gateway_records.h"
#include "kit/gatewaywire/gateway_wire_error.h"
#include "kit/gatewaywire/strict_json.h"

namespace nimbar {

namespace GatewayWire {

// One record frame's payload (the bytes after the header) to a record message.
GatewayResult<GatewayRecordMessage> decodeRecord(std::span<const std::uint8_t> payload);
// Well-formed UTF-8; NUL and the empty array are valid.
bool isValidUTF8(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace GatewayWire

namespace RecordDecode {

// Body decoders, each on a reader at the start of the body value.
GatewayResult<GatewayConnection> connection(StrictJSON& reader);
GatewayResult<GatewayExchange> exchange(StrictJSON& reader);
GatewayResult<GatewayEvent> event(StrictJSON& reader);
GatewayResult<GatewayCapture> capture(StrictJSON& reader);
GatewayResult<GatewayAlert> alert(StrictJSON& reader);
GatewayResult<std::vector<GatewayDropCounter>> dropCounters(StrictJSON& reader);
GatewayResult<GatewayCACertificate> caCertificate(StrictJSON& reader);

}  // namespace RecordDecode
}  // namespace nimbar

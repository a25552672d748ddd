// GatewayWire::frame: a control message checked and written as one frame of exactly fixed JSON
// bytes (fixed key order, omitted empty members, the protocol's escaping), counted first and then
// written into storage of exactly its size.
#pragma once

#include "kit/gatewaywire/gateway_control.h"
#include "kit/gatewaywire/gateway_frame.h"
#include "kit/gatewaywire/gateway_wire_error.h"

namespace nimbar::GatewayWire {

// The checks' refusal unchanged, frameTooLarge above 1 MiB of payload, else the frame. A refused
// message leaves no frame and allocates nothing for one.
GatewayResult<GatewayFrame> frame(const GatewayControl& message);

}  // namespace nimbar::GatewayWire

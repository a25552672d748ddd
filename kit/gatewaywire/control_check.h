// The daemon's gate for every control message before it is framed: pure checks that stop at the
// first broken rule and name one field ("policy.rules[2].host: not in the allowed form"). The
// refusal never carries a field's value, and a secret is read only through GatewaySecret.
#pragma once

#include <string>
#include <unordered_set>

#include "kit/gatewaywire/gateway_control.h"
#include "kit/gatewaywire/gateway_wire_error.h"

namespace nimbar::ControlCheck {

GatewayFault check(const GatewayControl& message);
// The MCP part of a start or set-mode message; `held` (the policy's rule ids) only for start.
GatewayFault mcp(GatewayMode mode, const GatewayMcp& mcp, const std::unordered_set<std::string_view>* held);

// Same length and bytes, visiting every position of the longer buffer whatever the contents.
bool constantTimeEquals(std::span<const std::byte> a, std::span<const std::byte> b) noexcept;

}  // namespace nimbar::ControlCheck

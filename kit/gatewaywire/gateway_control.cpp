#include "kit/gatewaywire/gateway_control.h"

#include "kit/gatewaywire/gateway_wire_limits.h"

namespace nimbar {

std::string_view rawValue(GatewayCredentialKind kind) noexcept {
  return kind == GatewayCredentialKind::basic ? "basic" : "header";
}

std::optional<GatewayCredentialKind> gatewayCredentialKindNamed(std::string_view text) noexcept {
  if (text == "header") return GatewayCredentialKind::header;
  if (text == "basic") return GatewayCredentialKind::basic;
  return std::nullopt;
}

std::string GatewayCredential::description() const {
  std::string s = "credential ";
  s.append(slot).append(" (").append(rawValue(kind)).append(") ").append(Secret::mask);
  return s;
}

std::string_view rawValue(GatewayBlockReason reason) noexcept {
  return reason == GatewayBlockReason::country ? "firewall-country" : "firewall-address";
}

std::optional<GatewayBlockReason> gatewayBlockReasonNamed(std::string_view text) noexcept {
  if (text == "firewall-address") return GatewayBlockReason::address;
  if (text == "firewall-country") return GatewayBlockReason::country;
  return std::nullopt;
}

GatewayResult<std::vector<GatewayBlockRanges>> GatewayBlockRanges::split(const std::vector<GatewayBlockRange>& ranges) {
  const auto n = static_cast<std::int64_t>(ranges.size());
  if (n > GatewayWire::maxBlockRanges)
    return GatewayWireError::invalid("block ranges", std::to_string(n) + " ranges, more than the limit maxBlockRanges (" +
                                                         std::to_string(GatewayWire::maxBlockRanges) + ")");
  const auto per = static_cast<std::int64_t>(GatewayWire::maxBlockRangesPerFrame);
  const std::int64_t count = (n + per - 1) / per;
  std::vector<GatewayBlockRanges> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const auto from = ranges.begin() + i * per;
    const auto to = ranges.begin() + std::min((i + 1) * per, n);
    out.push_back(GatewayBlockRanges{i + 1, count, n, std::vector<GatewayBlockRange>(from, to)});
  }
  return out;
}

std::string_view GatewayControl::typeName() const noexcept {
  switch (payload_.index()) {
    case 0: return "start";
    case 1: return "injector-config";
    case 2: return "allow-rule";
    case 3: return "remove-rule";
    case 4: return "set-mode";
    case 5: return "set-credential";
    case 6: return "stop";
    default: return "block-ranges";
  }
}

}  // namespace nimbar

#include "kit/gatewaywire/control_check.h"

#include <algorithm>

#include "kit/gatewaywire/field_check.h"
#include "kit/gatewaywire/firewall_address.h"
#include "kit/gatewaywire/gateway_wire_limits.h"
#include "kit/unicode/utf8.h"

namespace nimbar::ControlCheck {

namespace {

// Field checks run with an empty path and their refusal gets its path only when there is one, so
// a message of a thousand rules builds no path text while it passes.
template <class PathFn>
GatewayFault at(GatewayFault fault, PathFn&& path) {
  if (fault) fault->detail.insert(0, path());
  return fault;
}

GatewayWireError refuse(const std::string& path, std::string_view fault) { return GatewayWireError::invalid(path, fault); }

std::string indexed(std::string_view path, std::size_t i) {
  std::string s(path);
  s.push_back('[');
  s.append(std::to_string(i));
  s.push_back(']');
  return s;
}

GatewayFault list(std::string_view path, std::size_t count, std::size_t maximum) {
  if (count > maximum) return refuse(std::string(path), Check::moreThan(maximum));
  return std::nullopt;
}

GatewayFault hostPatterns(std::string_view path, const std::vector<std::string>& hosts) {
  for (std::size_t i = 0; i < hosts.size(); ++i)
    if (!Check::isHostPattern(hosts[i])) return refuse(indexed(path, i), "not in the allowed form");
  return std::nullopt;
}

GatewayFault rule(const std::string& p, const GatewayRule& r) {
  NIMBAR_GW_CHECK(at(Check::identifier({}, r.id, true), [&] { return p + ".id"; }));
  if (r.id.starts_with(GatewayWire::loopbackRulePrefix))
    return refuse(p + ".id", "the prefix " + std::string(GatewayWire::loopbackRulePrefix) + " is reserved");
  NIMBAR_GW_CHECK(at(Check::text({}, r.name.value_or(""), GatewayWire::maxRuleNameBytes, false), [&] { return p + ".name"; }));
  if (r.networkProtocol != "http") return refuse(p + ".protocol", "not one of http");
  if (!Check::isHostPattern(r.host)) return refuse(p + ".host", "not in the allowed form");
  if (r.port && *r.port != 0 && (*r.port < 1 || *r.port > 65535)) return refuse(p + ".port", "not a port from 1 to 65535");
  NIMBAR_GW_CHECK(list(p + ".methods", r.methods.size(), GatewayWire::maxMethods));
  for (std::size_t i = 0; i < r.methods.size(); ++i)
    NIMBAR_GW_CHECK(at(Check::method({}, r.methods[i]), [&] { return indexed(p + ".methods", i); }));
  NIMBAR_GW_CHECK(list(p + ".paths", r.paths.size(), GatewayWire::maxPaths));
  for (std::size_t i = 0; i < r.paths.size(); ++i) {
    const auto& path = r.paths[i];
    if (path.size() > GatewayWire::maxPathBytes || !Check::isPathPattern(path))
      return refuse(indexed(p + ".paths", i), "not in the allowed form");
    // The programs refuse a frame that is not UTF-8 as a whole, so no text of one may be.
    if (!unicode::isValidUTF8(path)) return refuse(indexed(p + ".paths", i), "not valid UTF-8");
  }
  NIMBAR_GW_CHECK(at(Check::identifier({}, r.credential.value_or(""), false), [&] { return p + ".credential"; }));
  if (r.maxRequestBytes < 0 || static_cast<std::uint64_t>(r.maxRequestBytes) > GatewayWire::maxSafeInteger)
    return refuse(p + ".maxRequestBytes", "not from 0 to 2^53 - 1");
  NIMBAR_GW_CHECK(at(Check::identifier({}, r.schema.value_or(""), false), [&] { return p + ".schema"; }));
  return std::nullopt;
}

GatewayFault ranges(std::string_view path, const std::vector<std::string>& cidrs) {
  NIMBAR_GW_CHECK(list(path, cidrs.size(), GatewayWire::maxRanges));
  for (std::size_t i = 0; i < cidrs.size(); ++i)
    if (cidrs[i].size() > GatewayWire::maxCIDRBytes || !Check::isMaskedCIDR(cidrs[i]))
      return refuse(indexed(path, i), "not a CIDR range with zero host bits");
  return std::nullopt;
}

GatewayFault policy(const GatewayPolicy& p) {
  NIMBAR_GW_CHECK(list("policy.rules", p.rules.size(), GatewayWire::maxRules));
  std::unordered_set<std::string_view> ids;
  ids.reserve(p.rules.size());
  for (std::size_t i = 0; i < p.rules.size(); ++i) {
    const std::string path = indexed("policy.rules", i);
    NIMBAR_GW_CHECK(rule(path, p.rules[i]));
    if (!ids.insert(p.rules[i].id).second) return refuse(path + ".id", "duplicate rule id");
  }
  NIMBAR_GW_CHECK(list("policy.deny", p.deny.size(), GatewayWire::maxDenyEntries));
  NIMBAR_GW_CHECK(hostPatterns("policy.deny", p.deny));
  NIMBAR_GW_CHECK(ranges("policy.allowPrivate", p.allowPrivate));
  NIMBAR_GW_CHECK(list("policy.bypass", p.bypass.size(), GatewayWire::maxBypassEntries));
  NIMBAR_GW_CHECK(hostPatterns("policy.bypass", p.bypass));
  return std::nullopt;
}

bool printableASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

GatewayFault credential(const std::string& p, const GatewayCredential& c) {
  NIMBAR_GW_CHECK(at(Check::identifier({}, c.slot, true), [&] { return p + ".slot"; }));
  if (c.kind == GatewayCredentialKind::header) {
    if (c.header.empty() || c.header.size() > GatewayWire::maxHeaderNameBytes ||
        !std::all_of(c.header.begin(), c.header.end(),
                     [](char b) { return Check::isHeaderNameByte(static_cast<unsigned char>(b)); }))
      return refuse(p + ".header", "not in the allowed form");
    if (c.prefix.size() > GatewayWire::maxPrefixBytes || !printableASCII(c.prefix))
      return refuse(p + ".prefix", "longer than 32 bytes or not printable ASCII");
  } else if (!c.header.empty() || !c.prefix.empty()) {
    return refuse(p, "basic credential with a header or prefix");
  }
  NIMBAR_GW_CHECK(at(Check::text({}, c.placeholder, GatewayWire::maxPlaceholderBytes, true), [&] { return p + ".placeholder"; }));
  if (c.placeholder.size() < GatewayWire::minPlaceholderBytes || c.placeholder.find_first_of(" :") != std::string::npos)
    return refuse(p + ".placeholder", "shorter than 16 bytes, or holds a space or colon");
  const std::size_t secretBytes = c.secret ? c.secret->size() : 0;
  if (secretBytes > GatewayWire::maxCredentialBytes) return refuse(p + ".secret", Check::longerThan(GatewayWire::maxCredentialBytes));
  const auto placeholder = std::as_bytes(std::span(c.placeholder.data(), c.placeholder.size()));
  const bool same = GatewaySecret::withBytes(c.secret, [&](std::span<const std::byte> secret) {
    return constantTimeEquals(secret, placeholder);
  });
  if (same) return refuse(p + ".secret", "equals the placeholder");
  return std::nullopt;
}

GatewayFault blockRanges(const GatewayBlockRanges& m) {
  if (m.parts < 1 || m.parts > GatewayWire::maxBlockParts)
    return refuse("parts", "not from 1 to " + std::to_string(GatewayWire::maxBlockParts));
  if (m.part < 1 || m.part > m.parts) return refuse("part", "not from 1 to parts");
  if (m.total < 1 || m.total > GatewayWire::maxBlockRanges)
    return refuse("total", "not from 1 to " + std::to_string(GatewayWire::maxBlockRanges) + " (the limit maxBlockRanges)");
  if (m.ranges.empty()) return refuse("ranges", "empty");
  NIMBAR_GW_CHECK(list("ranges", m.ranges.size(), GatewayWire::maxBlockRangesPerFrame));
  std::optional<FirewallAddress> previous;
  for (std::size_t i = 0; i < m.ranges.size(); ++i) {
    const auto& r = m.ranges[i];
    const auto from = FirewallAddress::fromCanonical(r.from);
    if (!from) return refuse(indexed("ranges", i) + ".from", "not an address in canonical form");
    const auto to = FirewallAddress::fromCanonical(r.to);
    if (!to) return refuse(indexed("ranges", i) + ".to", "not an address in canonical form");
    if (from->isV4 != to->isV4) return refuse(indexed("ranges", i), "ends of two families");
    if (to->isBelow(*from)) return refuse(indexed("ranges", i), "from is above to");
    if (r.reason == GatewayBlockReason::address) {
      if (r.country && !r.country->empty()) return refuse(indexed("ranges", i) + ".country", "set for an address range");
    } else if (!r.country || r.country->size() != 2 ||
               !std::all_of(r.country->begin(), r.country->end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      return refuse(indexed("ranges", i) + ".country", "not two capital letters");
    }
    if (previous && !previous->isBelow(*from)) return refuse(indexed("ranges", i), "not above the range before it");
    previous = to;
  }
  return std::nullopt;
}

struct MessageCheck {
  GatewayFault operator()(const GatewayStart& m) const {
    NIMBAR_GW_CHECK(list("names", m.names.size(), GatewayWire::maxNames));
    NIMBAR_GW_CHECK(hostPatterns("names", m.names));
    NIMBAR_GW_CHECK(policy(m.policy));
    NIMBAR_GW_CHECK(list("agentRuleIds", m.agentRuleIds.size(), GatewayWire::maxRules));
    std::unordered_set<std::string_view> held;
    held.reserve(m.policy.rules.size());
    for (const auto& r : m.policy.rules) held.insert(r.id);
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < m.agentRuleIds.size(); ++i) {
      if (!held.contains(m.agentRuleIds[i])) return refuse(indexed("agentRuleIds", i), "names no rule of the policy");
      if (!seen.insert(m.agentRuleIds[i]).second) return refuse(indexed("agentRuleIds", i), "duplicate rule id");
    }
    return mcp(m.mode, m.mcp, &held);
  }
  GatewayFault operator()(const GatewayInjectorConfig& m) const {
    NIMBAR_GW_CHECK(list("credentials", m.credentials.size(), GatewayWire::maxCredentials));
    std::unordered_set<std::string_view> slots, placeholders;
    for (std::size_t i = 0; i < m.credentials.size(); ++i) {
      const std::string path = indexed("credentials", i);
      NIMBAR_GW_CHECK(credential(path, m.credentials[i]));
      if (!slots.insert(m.credentials[i].slot).second) return refuse(path + ".slot", "duplicate slot");
      if (!placeholders.insert(m.credentials[i].placeholder).second) return refuse(path + ".placeholder", "duplicate placeholder");
    }
    if (m.blockRanges < 0 || m.blockRanges > GatewayWire::maxBlockRanges)
      return refuse("blockRanges", "not from 0 to " + std::to_string(GatewayWire::maxBlockRanges) + " (the limit maxBlockRanges)");
    return ranges("allowPrivate", m.allowPrivate);
  }
  GatewayFault operator()(const GatewayControl::AllowRule& m) const { return rule("rule", m.rule); }
  GatewayFault operator()(const GatewayControl::RemoveRule& m) const { return Check::identifier("id", m.id, true); }
  GatewayFault operator()(const GatewayControl::SetMode& m) const {
    NIMBAR_GW_CHECK(list("agentRules", m.agentRules.size(), GatewayWire::maxRules));
    std::unordered_set<std::string_view> ids;
    for (std::size_t i = 0; i < m.agentRules.size(); ++i) {
      const std::string path = indexed("agentRules", i);
      NIMBAR_GW_CHECK(rule(path, m.agentRules[i]));
      if (!ids.insert(m.agentRules[i].id).second) return refuse(path + ".id", "duplicate rule id");
    }
    return mcp(m.mode, m.mcp, nullptr);
  }
  GatewayFault operator()(const GatewayControl::SetCredential& m) const {
    NIMBAR_GW_CHECK(Check::identifier("slot", m.slot, true));
    if (m.secret && m.secret->size() > GatewayWire::maxCredentialBytes)
      return refuse("secret", Check::longerThan(GatewayWire::maxCredentialBytes));
    return std::nullopt;
  }
  GatewayFault operator()(const GatewayControl::Stop& m) const {
    return Check::text("reason", m.reason.value_or(""), GatewayWire::maxReasonBytes, false);
  }
  GatewayFault operator()(const GatewayBlockRanges& m) const { return blockRanges(m); }
};

}  // namespace

bool constantTimeEquals(std::span<const std::byte> a, std::span<const std::byte> b) noexcept {
  const std::size_t n = std::max(a.size(), b.size());
  unsigned difference = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned>(a[i]) : 0u;
    const auto y = i < b.size() ? static_cast<unsigned>(b[i]) : 0u;
    difference |= x ^ y;
  }
  return difference == 0;
}

GatewayFault mcp(GatewayMode mode, const GatewayMcp& m, const std::unordered_set<std::string_view>* held) {
  if (mode != GatewayMode::agentMcp && !m.isEmpty()) return refuse("mcpRuleIds", "only in mode agent-mcp");
  NIMBAR_GW_CHECK(list("mcpRuleIds", m.ruleIds.size(), GatewayWire::maxRules));
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < m.ruleIds.size(); ++i) {
    NIMBAR_GW_CHECK(at(Check::identifier({}, m.ruleIds[i], true), [&] { return indexed("mcpRuleIds", i); }));
    if (held && !held->contains(m.ruleIds[i])) return refuse(indexed("mcpRuleIds", i), "names no rule of the policy");
    if (!seen.insert(m.ruleIds[i]).second) return refuse(indexed("mcpRuleIds", i), "duplicate rule id");
  }
  NIMBAR_GW_CHECK(list("loopbackPorts", m.loopbackPorts.size(), GatewayWire::maxLoopbackPorts));
  std::unordered_set<std::int64_t> ports;
  for (std::size_t i = 0; i < m.loopbackPorts.size(); ++i) {
    const auto port = m.loopbackPorts[i];
    if (port < 1 || port > 65535) return refuse(indexed("loopbackPorts", i), "not from 1 to 65535");
    if (port < GatewayWire::minLoopbackPort)
      return refuse(indexed("loopbackPorts", i), "a system port below " + std::to_string(GatewayWire::minLoopbackPort));
    if (!ports.insert(port).second) return refuse(indexed("loopbackPorts", i), "duplicate port");
  }
  return std::nullopt;
}

GatewayFault check(const GatewayControl& message) { return std::visit(MessageCheck{}, message.payload()); }

}  // namespace nimbar::ControlCheck

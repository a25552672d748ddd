#include "kit/gatewaywire/firewall_address.h"

#include "kit/gatewaywire/ip_text.h"

namespace nimbar {

std::optional<FirewallAddress> FirewallAddress::fromCanonical(std::string_view text) {
  auto b = IPText::bytes(text);
  if (!b || b->isV4MappedV6() || IPText::print(b->view()) != text) return std::nullopt;
  FirewallAddress a;
  a.isV4 = b->size == 4;
  for (std::size_t i = 0; i < b->size; ++i) a.value = (a.value << 8) | b->bytes[i];
  return a;
}

}  // namespace nimbar

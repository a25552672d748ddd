// Whether an address text names a public internet address: the one test behind the network
// summaries (a run's destinations, the host listing's addresses, the choice of address when an
// event's own one is missing). Loopback, private, link-local, carrier test ranges and unique-local
// IPv6 are not public; host names, zoned addresses and anything else that is no plain address
// literal are not public either.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace nimbar::storage {

struct PublicAddress {
  static bool isPublic(std::string_view address);
  // The rule for the four bytes of an IPv4 address.
  static bool isPublicV4(const std::array<std::uint8_t, 4>& bytes);
};

}  // namespace nimbar::storage

// One end of a blocked address range: an IPv4 or IPv6 address as a number, ordered IPv4 before
// IPv6 and by value within a family.
#pragma once

#include <optional>
#include <string_view>

namespace nimbar {

// An unsigned 128-bit number (a compiler extension both g++ and clang have).
__extension__ typedef unsigned __int128 FirewallValue;

struct FirewallAddress {
  bool isV4 = true;
  FirewallValue value = 0;  // an IPv4 address in the low 32 bits

  // An address only for the canonical text of an IPv4 or IPv6 address that is not IPv4-mapped.
  static std::optional<FirewallAddress> fromCanonical(std::string_view text);

  // IPv4 is below every IPv6 address; within a family the smaller value is below.
  bool isBelow(const FirewallAddress& other) const noexcept {
    if (isV4 != other.isV4) return isV4;
    return value < other.value;
  }

  bool operator==(const FirewallAddress&) const = default;
};

}  // namespace nimbar

// A network card's MAC address: six bytes, written as lowercase hexadecimal pairs joined by ":".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbar::daemon {

struct MacAddress {
  std::array<std::uint8_t, 6> bytes{};

  // A fresh random address from the system's secure generator, locally administered and unicast.
  static MacAddress randomLocallyAdministered();
  // "52:54:00:12:34:56"; either letter case; nothing else.
  static std::optional<MacAddress> parse(std::string_view text);

  std::string string() const;
  bool isLocallyAdministered() const { return (bytes[0] & 0x02) != 0; }
  bool isUnicast() const { return (bytes[0] & 0x01) == 0; }

  bool operator==(const MacAddress&) const = default;
};

}  // namespace nimbar::daemon

// IP address text of the gateway wire: parsing with the C library's inet_pton, and the one
// canonical printer of the project (RFC 5952: lower case, no leading zeros, the first longest run
// of two or more zero groups compressed; dotted form only for IPv4-mapped addresses). glibc's
// inet_ntop writes other embedded forms dotted too, so it is not used for printing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbar {

struct IPBytes {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;  // 4 or 16

  std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), size}; }
  bool isV4MappedV6() const noexcept;
  bool operator==(const IPBytes&) const = default;
};

namespace IPText {

// The address's bytes (4 for IPv4, 16 for IPv6), or nothing when the text is not an address:
// texts over 45 bytes, with a NUL, a zone, brackets, a prefix or blanks are not.
std::optional<IPBytes> bytes(std::string_view text);
// The canonical text of a 4- or 16-byte address.
std::string print(std::span<const std::uint8_t> address);
// The canonical text of the address the text names, or nothing.
std::optional<std::string> canonical(std::string_view text);
// True when the text is an address written in its canonical text.
bool isCanonical(std::string_view text);

}  // namespace IPText
}  // namespace nimbar

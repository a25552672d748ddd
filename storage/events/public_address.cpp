#include "storage/events/public_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace nimbar::storage {

bool PublicAddress::isPublicV4(const std::array<std::uint8_t, 4>& bytes) {
  const std::uint8_t a = bytes[0];
  const std::uint8_t b = bytes[1];
  if (a == 0 || a == 10 || a == 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a == 198 && (b == 18 || b == 19)) return false;
  return true;
}

bool PublicAddress::isPublic(std::string_view address) {
  // inet_pton reads a C string: an embedded NUL would cut the text short.
  if (address.empty() || address.find('\0') != std::string_view::npos || address.size() > 64) return false;
  const std::string text(address);
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return isPublicV4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return false;  // names, zones ("%eth0"), junk
  bool zero10 = true;
  for (int i = 0; i < 10; ++i) zero10 = zero10 && v6[static_cast<std::size_t>(i)] == 0;
  if (zero10 && v6[10] == 0xFF && v6[11] == 0xFF) return isPublicV4({v6[12], v6[13], v6[14], v6[15]});
  if (zero10 && v6[10] == 0 && v6[11] == 0) return false;  // ::/96: ::, ::1 and the old compatible form
  if ((v6[0] & 0xFE) == 0xFC) return false;                // fc00::/7
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return false;  // fe80::/10
  return true;
}

}  // namespace nimbar::storage

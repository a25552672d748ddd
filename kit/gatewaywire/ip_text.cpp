#include "kit/gatewaywire/ip_text.h"

#include <arpa/inet.h>

#include <cstring>

#include "kit/gatewaywire/gateway_wire_limits.h"

namespace nimbar {

bool IPBytes::isV4MappedV6() const noexcept {
  if (size != 16) return false;
  for (std::size_t i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

namespace IPText {

std::optional<IPBytes> bytes(std::string_view text) {
  if (text.size() > GatewayWire::maxAddressBytes || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buffer[GatewayWire::maxAddressBytes + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IPBytes out;
  if (::inet_pton(AF_INET, buffer, out.bytes.data()) == 1) {
    out.size = 4;
    return out;
  }
  if (::inet_pton(AF_INET6, buffer, out.bytes.data()) == 1) {
    out.size = 16;
    return out;
  }
  return std::nullopt;
}

namespace {

void appendDecimal(std::string& out, unsigned value) { out.append(std::to_string(value)); }

void appendDotted(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    appendDecimal(out, b[i]);
  }
}

void appendHexGroup(std::string& out, unsigned group) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (group >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out.push_back(kHex[digit]);
      started = true;
    }
  }
}

}  // namespace

std::string print(std::span<const std::uint8_t> a) {
  std::string out;
  if (a.size() == 4) {
    appendDotted(out, a.data());
    return out;
  }
  if (a.size() != 16) return out;
  IPBytes b;
  std::memcpy(b.bytes.data(), a.data(), 16);
  b.size = 16;
  if (b.isV4MappedV6()) {
    out = "::ffff:";
    appendDotted(out, a.data() + 12);
    return out;
  }
  unsigned groups[8];
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  if (bestLength < 2) bestStart = -1;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out.append("::");
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    appendHexGroup(out, groups[i]);
  }
  return out;
}

std::optional<std::string> canonical(std::string_view text) {
  auto b = bytes(text);
  if (!b) return std::nullopt;
  return print(b->view());
}

bool isCanonical(std::string_view text) {
  auto c = canonical(text);
  return c && *c == text;
}

}  // namespace IPText
}  // namespace nimbar

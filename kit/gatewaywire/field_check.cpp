#include "kit/gatewaywire/field_check.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "kit/gatewaywire/gateway_wire_limits.h"
#include "kit/gatewaywire/ip_text.h"
#include "kit/unicode/utf8.h"

namespace nimbar::Check {

namespace {

constexpr bool isLowerAlnum(unsigned char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
constexpr bool isDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isLowerHex(unsigned char c) noexcept { return isDigit(c) || (c >= 'a' && c <= 'f'); }

bool isLabel(std::string_view label) noexcept {
  if (label.empty() || label.size() > 63) return false;
  if (!isLowerAlnum(static_cast<unsigned char>(label.front())) || !isLowerAlnum(static_cast<unsigned char>(label.back())))
    return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return isLowerAlnum(u) || u == '-';
  });
}

// The last label decides: not "localhost", not "0x" and hex digits, not digits only.
bool isHostNameEnding(std::string_view last) noexcept {
  if (last == "localhost") return false;
  if (last.starts_with("0x"))
    return !std::all_of(last.begin() + 2, last.end(), [](char c) { return isLowerHex(static_cast<unsigned char>(c)); });
  return !std::all_of(last.begin(), last.end(), [](char c) { return isDigit(static_cast<unsigned char>(c)); });
}

bool isPlainSegment(std::string_view s) noexcept {
  for (char c : s) {
    switch (c) {
      case '*': case ' ': case '\t': case '\n': case '\f': case '\r': return false;
      default: break;
    }
  }
  return true;
}

}  // namespace

GatewayWireError invalid(std::string_view path, std::string_view fault) { return GatewayWireError::invalid(path, fault); }

std::string longerThan(std::size_t limit) { return "longer than " + std::to_string(limit) + " bytes"; }
std::string moreThan(std::size_t limit) { return "more than " + std::to_string(limit) + " entries"; }

bool isIdentifier(std::string_view text) noexcept {
  if (text.empty() || !isLowerAlnum(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return isLowerAlnum(u) || u == '-';
  });
}

bool isPrintable(std::string_view text) noexcept {
  if (!unicode::isValidUTF8(text)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) return false;  // U+0080-U+009F
    if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) return false;
  }
  return true;
}

bool isHeaderNameByte(unsigned char c) noexcept {
  if (isLowerAlnum(c)) return true;
  return std::string_view("!#$%&'*+.^_|~-").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHostPattern(std::string_view text) noexcept {
  if (text.empty() || text.size() > GatewayWire::maxHostBytes) return false;
  if (text.starts_with("*.")) text.remove_prefix(2);
  std::string_view last;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!isLabel(label)) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return isHostNameEnding(last);
}

bool isPathPattern(std::string_view text) noexcept {
  if (text.empty() || text.front() != '/') return false;
  std::string_view rest = text.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return rest == "*" || rest == "**" || isPlainSegment(rest);
    const std::string_view segment = rest.substr(0, slash);
    if (!(segment == "*" || (!segment.empty() && isPlainSegment(segment)))) return false;
    rest.remove_prefix(slash + 1);
  }
}

bool isMaskedCIDR(std::string_view text) noexcept {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
  const std::string_view addressText = text.substr(0, slash);
  const std::string_view lengthText = text.substr(slash + 1);
  int length = 0;
  const auto [end, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  if (ec != std::errc() || end != lengthText.data() + lengthText.size() || std::to_string(length) != lengthText)
    return false;
  const auto address = IPText::bytes(addressText);
  if (!address || IPText::print(address->view()) != addressText) return false;
  const int bits = static_cast<int>(address->size) * 8;
  if (length < 0 || length > bits) return false;
  for (std::size_t i = 0; i < address->size; ++i) {
    const int prefixBits = std::max(0, std::min(8, length - 8 * static_cast<int>(i)));
    const unsigned hostMask = prefixBits == 8 ? 0u : (0xFFu >> prefixBits);
    if ((address->bytes[i] & hostMask) != 0) return false;
  }
  return true;
}

GatewayFault identifier(std::string_view path, std::string_view value, bool required) {
  if (value.empty()) return required ? GatewayFault(invalid(path, "empty")) : std::nullopt;
  if (value.size() > GatewayWire::maxIdentifierBytes) return invalid(path, longerThan(GatewayWire::maxIdentifierBytes));
  if (!isIdentifier(value)) return invalid(path, "not in the allowed form");
  return std::nullopt;
}

GatewayFault text(std::string_view path, std::string_view value, std::size_t maxBytes, bool required) {
  if (value.empty()) return required ? GatewayFault(invalid(path, "empty")) : std::nullopt;
  if (value.size() > maxBytes) return invalid(path, longerThan(maxBytes));
  if (!unicode::isValidUTF8(value)) return invalid(path, "not valid UTF-8");
  if (!isPrintable(value)) return invalid(path, "control character");
  return std::nullopt;
}

GatewayFault method(std::string_view path, std::string_view value) {
  if (value.empty()) return invalid(path, "empty");
  if (value.size() > GatewayWire::maxMethodBytes) return invalid(path, longerThan(GatewayWire::maxMethodBytes));
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return invalid(path, "not in the allowed form");
  return std::nullopt;
}

GatewayFault host(std::string_view path, std::string_view value, bool required) {
  if (value.empty()) return required ? GatewayFault(invalid(path, "empty")) : std::nullopt;
  if (value.size() > GatewayWire::maxHostBytes) return invalid(path, longerThan(GatewayWire::maxHostBytes));
  if (value.starts_with("*.")) return invalid(path, "a pattern is not a host");
  if (const auto b = IPText::bytes(value)) {
    if (IPText::print(b->view()) != value) return invalid(path, "not an IP address in canonical form");
    return std::nullopt;
  }
  if (!isHostPattern(value)) return invalid(path, "not in the allowed form");
  return std::nullopt;
}

GatewayFault address(std::string_view path, std::string_view value) {
  if (value.empty()) return std::nullopt;
  if (value.size() > GatewayWire::maxAddressBytes) return invalid(path, longerThan(GatewayWire::maxAddressBytes));
  if (!IPText::isCanonical(value)) return invalid(path, "not an IP address in canonical form");
  return std::nullopt;
}

GatewayFault port(std::string_view path, std::int64_t value) {
  if (value < 0 || value > 65535) return invalid(path, "not a port from 1 to 65535");
  return std::nullopt;
}

GatewayFault requestPath(std::string_view path, std::string_view value) {
  NIMBAR_GW_CHECK(text(path, value, GatewayWire::maxPathBytes, true));
  if (!(value == "*" || value.front() == '/') || value.find(' ') != std::string_view::npos)
    return invalid(path, "not an origin-form path");
  return std::nullopt;
}

GatewayFault count(std::string_view path, std::uint64_t value) {
  if (value > GatewayWire::maxSafeInteger) return invalid(path, "above 2^53 - 1");
  return std::nullopt;
}

GatewayFault time(std::string_view path, std::int64_t value, bool required) {
  if (value == 0 && !required) return std::nullopt;
  if (value < 1 || static_cast<std::uint64_t>(value) > GatewayWire::maxSafeInteger)
    return invalid(path, "not a time in microseconds since 1970");
  return std::nullopt;
}

}  // namespace nimbar::Check

namespace nimbar::RecordDecode {

GatewayWireError invalid(std::string_view path, std::string_view fault) { return GatewayWireError::invalid(path, fault); }

GatewayFault oneOf(std::string_view path, std::string_view value, std::span<const std::string_view> allowed) {
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return std::nullopt;
  std::vector<std::string_view> sorted(allowed.begin(), allowed.end());
  std::sort(sorted.begin(), sorted.end());
  std::string fault = "not one of ";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) fault.append(", ");
    fault.append(sorted[i]);
  }
  return invalid(path, fault);
}

GatewayFault required(std::span<const std::string> seen, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (std::find(seen.begin(), seen.end(), name) == seen.end())
      return GatewayWireError::schema("$.body", "missing field " + std::string(name));
  return std::nullopt;
}

}  // namespace nimbar::RecordDecode

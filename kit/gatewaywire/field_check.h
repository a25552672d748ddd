// The field checks of the gateway wire: stateless tests of single fields of control messages and
// record bodies. A check returns nothing or an `invalid` refusal "<path>: <fault>", where the path
// is the caller's and the fault a fixed text that never carries the value. Predicates (is...) leave
// the refusal to their caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "kit/gatewaywire/gateway_wire_error.h"

namespace nimbar::Check {

GatewayWireError invalid(std::string_view path, std::string_view fault);

// Lower alphanumeric first byte, then lower alphanumerics and "-".
bool isIdentifier(std::string_view text) noexcept;
// Valid UTF-8 with no scalar below U+0020, none of U+007F to U+009F, U+2028 and U+2029.
bool isPrintable(std::string_view text) noexcept;
// a-z, 0-9 and !#$%&'*+.^_|~-
bool isHeaderNameByte(unsigned char byte) noexcept;
// A host name, or "*." and a host name; labels of lower alphanumerics and "-", no "localhost",
// no numeric last label.
bool isHostPattern(std::string_view text) noexcept;
// "/" then segments; "*" only as a whole segment, "**" only as the whole last one.
bool isPathPattern(std::string_view text) noexcept;
// A canonical address, "/" and a prefix length with every host bit zero.
bool isMaskedCIDR(std::string_view text) noexcept;

GatewayFault identifier(std::string_view path, std::string_view value, bool required);
// Printable text of at most `maxBytes`; "not valid UTF-8" for text that is not UTF-8 (only control
// messages can carry such text: a record's bytes are UTF-8 before any field is read).
GatewayFault text(std::string_view path, std::string_view value, std::size_t maxBytes, bool required);
GatewayFault method(std::string_view path, std::string_view value);
GatewayFault host(std::string_view path, std::string_view value, bool required);
GatewayFault address(std::string_view path, std::string_view value);
GatewayFault port(std::string_view path, std::int64_t value);
GatewayFault requestPath(std::string_view path, std::string_view value);
GatewayFault count(std::string_view path, std::uint64_t value);
GatewayFault time(std::string_view path, std::int64_t value, bool required);

// "longer than <n> bytes"
std::string longerThan(std::size_t limit);
// "more than <n> entries"
std::string moreThan(std::size_t limit);

}  // namespace nimbar::Check

namespace nimbar::RecordDecode {

GatewayWireError invalid(std::string_view path, std::string_view fault);
// "not one of " and the allowed values sorted ascending, joined by ", ".
GatewayFault oneOf(std::string_view path, std::string_view value, std::span<const std::string_view> allowed);
// Kind schema "$.body: missing field <name>" for the first name not seen.
GatewayFault required(std::span<const std::string> seen, std::initializer_list<std::string_view> names);

}  // namespace nimbar::RecordDecode

#include "kit/gatewaywire/gateway_wire_error.h"

namespace nimbar {

namespace {
std::string joined(std::string_view path, std::string_view fault) {
  std::string s;
  s.reserve(path.size() + 2 + fault.size());
  s.append(path).append(": ").append(fault);
  return s;
}
}  // namespace

GatewayWireError GatewayWireError::invalid(std::string_view path, std::string_view fault) {
  return {Kind::invalid, joined(path, fault)};
}

GatewayWireError GatewayWireError::schema(std::string_view path, std::string_view fault) {
  return {Kind::schema, joined(path, fault)};
}

std::string GatewayWireError::description() const {
  switch (kind) {
    case Kind::emptyFrame: return "zero-length frame refused";
    case Kind::frameTooLarge: return "frame larger than 1 MiB refused";
    case Kind::truncated: return "truncated frame";
    case Kind::schema: return "frame does not match the schema: " + detail;
    case Kind::invalid: return "message refused: " + detail;
    case Kind::unknownType: return "unknown message type";
    case Kind::wrongChannel: return "message type not allowed on this channel";
    case Kind::notFromThisHelper: return "record not allowed from this helper: " + detail;
  }
  return "message refused: " + detail;
}

}  // namespace nimbar

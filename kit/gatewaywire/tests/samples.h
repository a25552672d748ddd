// Small builders of control values and record payloads shared by the gateway wire tests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kit/gatewaywire/gateway_control.h"
#include "kit/gatewaywire/gateway_wire_error.h"

namespace nimbar::testing {

inline GatewayRule rule(std::string id, std::string host) {
  GatewayRule r;
  r.id = std::move(id);
  r.host = std::move(host);
  return r;
}

inline GatewayCredential credential(std::string slot, std::string placeholder, std::string_view secret) {
  GatewayCredential c;
  c.slot = std::move(slot);
  c.header = "authorization";
  c.prefix = "Bearer ";
  c.placeholder = std::move(placeholder);
  c.secret = std::make_shared<const Secret>(secret);
  return c;
}

inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "ok" or the refusal's description, for tables of expected outcomes.
template <class T>
std::string outcome(const GatewayResult<T>& r) {
  return r.ok() ? "ok" : r.error().description();
}
inline std::string outcome(const GatewayFault& f) { return f ? f->description() : "ok"; }

}  // namespace nimbar::testing

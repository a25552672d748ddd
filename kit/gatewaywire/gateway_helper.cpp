#include "kit/gatewaywire/gateway_helper.h"

#include <algorithm>
#include <utility>

namespace nimbar {

namespace {
constexpr std::array<std::string_view, 2> kNetstackTypes = {"connection", "drop-counters"};
constexpr std::array<std::string_view, 6> kProxyTypes = {"ca-certificate", "connection", "exchange",
                                                         "alert",          "event",      "capture"};
constexpr std::array<std::string_view, 2> kInjectorTypes = {"connection", "alert"};
}  // namespace

std::string_view name(GatewayHelper helper) noexcept {
  switch (helper) {
    case GatewayHelper::netstack: return "nb-netstack";
    case GatewayHelper::proxy: return "nb-proxy";
    case GatewayHelper::injector: return "nb-injector";
  }
  return "nb-netstack";
}

std::string_view profileName(GatewayHelper helper) noexcept {
  switch (helper) {
    case GatewayHelper::netstack: return "netstack.sb";
    case GatewayHelper::proxy: return "proxy.sb";
    case GatewayHelper::injector: return "injector.sb";
  }
  return "netstack.sb";
}

std::span<const std::string_view> recordTypes(GatewayHelper helper) noexcept {
  switch (helper) {
    case GatewayHelper::netstack: return kNetstackTypes;
    case GatewayHelper::proxy: return kProxyTypes;
    case GatewayHelper::injector: return kInjectorTypes;
  }
  return {};
}

bool maySend(GatewayHelper helper, std::string_view typeName) noexcept {
  const auto types = recordTypes(helper);
  return std::find(types.begin(), types.end(), typeName) != types.end();
}

std::optional<GatewayHelper> gatewayHelperNamed(std::string_view text) noexcept {
  for (auto h : GatewayHelpers::allCases)
    if (name(h) == text) return h;
  return std::nullopt;
}

std::string_view wireName(GatewayMode mode) noexcept {
  switch (mode) {
    case GatewayMode::allowlist: return "allowlist";
    case GatewayMode::open: return "open";
    case GatewayMode::blocked: return "blocked";
    case GatewayMode::agentMcp: return "agent-mcp";
  }
  return "allowlist";
}

std::optional<GatewayMode> gatewayModeNamed(std::string_view text) noexcept {
  for (auto m : {GatewayMode::allowlist, GatewayMode::open, GatewayMode::blocked, GatewayMode::agentMcp})
    if (wireName(m) == text) return m;
  return std::nullopt;
}

HandedDescriptor::HandedDescriptor(UniqueFd owned, int childNumber)
    : descriptor_(owned.get()), childNumber_(childNumber), owned_(std::move(owned)) {}

HandedDescriptor HandedDescriptor::owned(UniqueFd descriptor, int childNumber) {
  return HandedDescriptor(std::move(descriptor), childNumber);
}

HandedDescriptor::HandedDescriptor(HandedDescriptor&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      childNumber_(other.childNumber_),
      close_(std::move(other.close_)),
      owned_(std::move(other.owned_)),
      closed_(std::exchange(other.closed_, true)) {
  other.close_ = nullptr;
}

HandedDescriptor& HandedDescriptor::operator=(HandedDescriptor&& other) noexcept {
  if (this != &other) {
    descriptor_ = std::exchange(other.descriptor_, -1);
    childNumber_ = other.childNumber_;
    close_ = std::move(other.close_);
    other.close_ = nullptr;
    owned_ = std::move(other.owned_);
    closed_ = std::exchange(other.closed_, true);
  }
  return *this;
}

void HandedDescriptor::closeParentCopy() {
  if (std::exchange(closed_, true)) return;
  if (owned_) owned_.reset();
  if (close_) std::exchange(close_, nullptr)();
}

}  // namespace nimbar

// The parties and settings of the gateway wire: the three gateway programs with the record types
// each may send, the network modes, and a descriptor handed to a program at its start.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "kit/io/unique_fd.h"

namespace nimbar {

enum class GatewayHelper : std::uint8_t { netstack, proxy, injector };

namespace GatewayHelpers {
inline constexpr std::array<GatewayHelper, 3> allCases = {GatewayHelper::netstack, GatewayHelper::proxy,
                                                          GatewayHelper::injector};
}  // namespace GatewayHelpers

// "nb-netstack", "nb-proxy", "nb-injector": the wire and executable name.
std::string_view name(GatewayHelper helper) noexcept;
// "netstack.sb", "proxy.sb", "injector.sb".
std::string_view profileName(GatewayHelper helper) noexcept;
// The record type names the program may send.
std::span<const std::string_view> recordTypes(GatewayHelper helper) noexcept;
bool maySend(GatewayHelper helper, std::string_view typeName) noexcept;
// Exact names only.
std::optional<GatewayHelper> gatewayHelperNamed(std::string_view name) noexcept;

enum class GatewayMode : std::uint8_t { allowlist, open, blocked, agentMcp };

// "allowlist", "open", "blocked", "agent-mcp".
std::string_view wireName(GatewayMode mode) noexcept;
std::optional<GatewayMode> gatewayModeNamed(std::string_view name) noexcept;

// One open descriptor handed to a program at its start, with the number the program finds it
// under (1, or 3 and up) and the action that closes the daemon's copy once the program has
// started. Move-only: the start consumes it. One made by `owned` owns its descriptor, so it stays
// open while a holder keeps it after a failed start and closes when it is dropped.
class HandedDescriptor {
 public:
  HandedDescriptor(int descriptor, int childNumber, std::function<void()> closeParentCopy)
      : descriptor_(descriptor), childNumber_(childNumber), close_(std::move(closeParentCopy)) {}
  static HandedDescriptor owned(UniqueFd descriptor, int childNumber);

  HandedDescriptor(HandedDescriptor&& other) noexcept;
  HandedDescriptor& operator=(HandedDescriptor&& other) noexcept;
  HandedDescriptor(const HandedDescriptor&) = delete;
  HandedDescriptor& operator=(const HandedDescriptor&) = delete;
  ~HandedDescriptor() = default;

  int descriptor() const noexcept { return descriptor_; }
  int childNumber() const noexcept { return childNumber_; }

  // Run by the supervision after a successful start: closes the daemon's copy (or runs the
  // creator's action), once; later calls do nothing.
  void closeParentCopy();

 private:
  HandedDescriptor(UniqueFd owned, int childNumber);

  int descriptor_ = -1;
  int childNumber_ = -1;
  std::function<void()> close_;
  UniqueFd owned_;
  bool closed_ = false;
};

}  // namespace nimbar

// The named security profile of a run section: it stands for the filesystem mode, network mode,
// guest user and change apply together (that mapping lives in the configuration layer).
#pragma once

#include <type_traits>

#include "kit/codec/enum_table.h"

namespace nimbar {

enum class ConfigSecurityProfile { strict, openNetwork, direct, fullAccess };

constexpr auto enumOf(std::type_identity<ConfigSecurityProfile>) {
  using enum ConfigSecurityProfile;
  return codec::enumeration<ConfigSecurityProfile>(
      "ConfigSecurityProfile",
      {{strict, "strict"}, {openNetwork, "open-network"}, {direct, "direct"}, {fullAccess, "full-access"}});
}

}  // namespace nimbar

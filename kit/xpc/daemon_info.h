// The answer to hello: the daemon's protocol number and version text.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "kit/codec/record.h"

namespace nimbar {

struct DaemonInfo {
  std::int64_t protocolVersion = 0;
  std::string daemonVersion;
  bool operator==(const DaemonInfo&) const = default;
};

constexpr auto recordOf(std::type_identity<DaemonInfo>) {
  return codec::record<DaemonInfo>(codec::kPlainRules,
                                   codec::field("daemonVersion", &DaemonInfo::daemonVersion),
                                   codec::field("protocolVersion", &DaemonInfo::protocolVersion));
}

}  // namespace nimbar

// The daemon's exit statuses (the BSD sysexits values a calling script can tell apart) and its
// version text.
#pragma once

#include <cstdint>
#include <string_view>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

struct DaemonExit {
  static constexpr std::int32_t success = 0;
  static constexpr std::int32_t usage = 64;
  static constexpr std::int32_t imageNotBuilt = 69;
  static constexpr std::int32_t failure = 70;
  static constexpr std::int32_t unavailable = 75;
  static constexpr std::int32_t configInvalid = 78;

  // The status of an error, by its code alone: 69 for the codes that mean no image came out,
  // 78 for an invalid configuration, 70 for the rest.
  static std::int32_t of(const NimbarError& error) noexcept;
};

struct DaemonVersion {
  static constexpr std::string_view app = "0.0.0";
};

}  // namespace nimbar::daemon

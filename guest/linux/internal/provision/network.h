// The network wait of a build: steps download things, so configureBuild waits (bounded) until the
// VM has an IPv4 default route that is up, read from the kernel's routing table.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/task/context.h"

namespace nimbar::guest::provision {

inline constexpr std::chrono::milliseconds NetworkTimeout{20'000};
inline constexpr std::chrono::milliseconds NetworkInterval{100};

struct Network {
  std::string Root;                   // empty: "/"
  std::chrono::nanoseconds Timeout{};  // zero or less: NetworkTimeout
  std::chrono::nanoseconds Interval{}; // zero or less: NetworkInterval

  // Returns once a default route is up; otherwise "provision: no default route after %s".
  result::Status Wait(const task::Context& ctx) const;
  // Whether <root>/proc/net/route holds a default route that is up (an unreadable table: no).
  bool hasDefaultRoute() const;
};

// The rule over the text of a routing table: after the title line, a line of at least 8 fields
// whose destination and mask are "00000000" and whose flags (hexadecimal) have the lowest bit set.
bool routeTableHasDefault(std::string_view table);

}  // namespace nimbar::guest::provision

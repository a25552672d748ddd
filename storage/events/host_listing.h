// The network host listing: across all runs, the hosts that network events ("net", "blocked")
// reached, the most recently active first, a page at a time; per host its run, request and blocked
// counts, byte totals, first and last times, 24 activity buckets over one window and up to 8
// public addresses; on the first page also the blocked events that have no address at all.
//
// The window is fixed by the first page and travels in the cursor
// "h1.<lastTs>.<windowStart>.<windowEnd>.<fingerprint>.<host as hex>", so later pages count the
// same events while new ones arrive. The fingerprint binds it to the request's from, to, agentId
// and projectId.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/activity/network_hosts.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::storage {

class Connection;

// The listing's cursor. Not nimbar::NetworkHostsCursor of kit/activity, whose text form differs.
struct NetworkHostsCursor {
  static constexpr std::string_view version = "h1";
  static constexpr std::size_t fingerprintLength = 16;

  std::int64_t lastTs = 0;
  std::int64_t windowStart = 0;
  std::int64_t windowEnd = 0;
  std::string fingerprint;
  std::string host;

  std::string text() const;
  // None for any text that is not exactly a cursor's form (never throws).
  static std::optional<NetworkHostsCursor> parse(std::string_view text);
  // 16 lowercase hex digits standing for the request's from, to, agentId and projectId.
  static std::string fingerprintOf(const NetworkHostsRequest& request);

  bool operator==(const NetworkHostsCursor&) const = default;
};

inline constexpr std::int64_t maxHostAddressPairs = 4096;

// invalidState "The cursor is not valid for this request. Ask for the first page again."
NimbarError badNetworkHostsCursor();

// One page; throws the request's violation, badNetworkHostsCursor, or errors of the access layer.
NetworkHostsPage networkHostsPage(Connection& connection, const NetworkHostsRequest& request);

}  // namespace nimbar::storage

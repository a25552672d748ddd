// The cross-run event feed: one page of events of all runs, newest first, each with its run's
// agent, project and title, narrowed by time, agent, project, kinds and host, walked backwards by
// an opaque cursor; and, on a first page, per-agent totals of runs, requests, tokens and cost.
//
// The cursor "c1.<ts>.<id>.<fingerprint>.<runId>" names the last event of the page before and the
// filters it was made for (a fingerprint of them), so a cursor replayed with other filters is
// refused. Pages are found by the keyset (ts, runId, id), never by skipping rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/activity/all_events_page.h"
#include "kit/activity/all_events_request.h"
#include "kit/foundation/identifiers.h"
#include "kit/foundation/nimbar_error.h"
#include "storage/db/database_value.h"

namespace nimbar::storage {

class Connection;

struct AllEventsCursor {
  static constexpr std::string_view version = "c1";
  static constexpr std::size_t fingerprintLength = 16;

  std::int64_t ts = 0;
  std::int64_t id = 0;
  std::string fingerprint;
  RunID runId;

  std::string text() const;
  // None for any text that is not exactly a cursor's form (never throws).
  static std::optional<AllEventsCursor> parse(std::string_view text);
  // 16 lowercase hex digits standing for the request's from, to, agentId, projectId, effective
  // kinds and host; limit, cursor and totals do not count.
  static std::string fingerprintOf(const AllEventsRequest& request);

  bool operator==(const AllEventsCursor&) const = default;
};

// SQL conditions (joined by " AND ") and the arguments of their "?" marks, in order.
struct SqlConditions {
  std::vector<std::string> conditions;
  Arguments arguments;

  std::string joined() const;
};

// invalidState "The cursor is not valid for this request. Ask for the first page again."
NimbarError badAllEventsCursor();

// One page; throws the request's violation, badAllEventsCursor, or errors of the access layer.
AllEventsPage allEventsPage(Connection& connection, const AllEventsRequest& request);
// Totals per agent over the request's time range, agent, project and host (not its kinds), at
// most AgentTotals::maxCount, by agent id.
std::vector<AgentTotals> agentTotals(Connection& connection, const AllEventsRequest& request);

// "1 = 1", then time, agent, project and host conditions for the fields the request has.
SqlConditions rangeConditions(const AllEventsRequest& request);
// The member `key` of e.attrs, NULL when attrs are NULL or not JSON.
std::string attrText(std::string_view key);
// A sum from SQL as a count: 0 for negatives, the largest int64 for non-finite values and values
// at or above 9.2e18, else truncated toward zero. Compared before it is converted, so it never
// traps.
std::int64_t clampedInt64(double value);

}  // namespace nimbar::storage

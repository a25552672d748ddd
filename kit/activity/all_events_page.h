// The answer to an AllEventsRequest: the page's events, newest first, each with the facts of its
// run, the cursor of the next page and, on a first page that asked for them, per-agent totals.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/activity/all_events_request.h"
#include "kit/activity/event.h"
#include "kit/codec/record.h"

namespace nimbar {

struct AllEventsItem {
  Event event;
  std::string agentId;
  std::string projectId;
  std::optional<std::string> title;

  bool operator==(const AllEventsItem&) const = default;
};

constexpr auto recordOf(std::type_identity<AllEventsItem>) {
  return codec::record<AllEventsItem>(codec::kPlainRules,
                                      codec::field("agentId", &AllEventsItem::agentId),
                                      codec::field("event", &AllEventsItem::event),
                                      codec::field("projectId", &AllEventsItem::projectId),
                                      codec::field("title", &AllEventsItem::title));
}

struct AllEventsPage {
  std::vector<AllEventsItem> items;
  std::optional<std::string> nextCursor;
  std::optional<std::vector<AgentTotals>> totals;

  bool operator==(const AllEventsPage&) const = default;
};

constexpr auto recordOf(std::type_identity<AllEventsPage>) {
  return codec::record<AllEventsPage>(codec::kPlainRules,
                                      codec::field("items", &AllEventsPage::items),
                                      codec::field("nextCursor", &AllEventsPage::nextCursor),
                                      codec::field("totals", &AllEventsPage::totals));
}

}  // namespace nimbar

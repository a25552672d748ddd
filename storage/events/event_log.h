// A run's event log: the rows of `events` with the run's id, numbered 1, 2, 3... within the run.
// Appending (in a write access) gives an event the next number of its run; the readers (any read
// access) give pages of a run's events for the app, cut to a byte budget, with missing connection
// addresses filled in; the run's network summary; the hash of a blob an event names; and the
// allow-rule and network-mode changes recorded during the run. All are functions of an open
// Connection that the caller runs inside one access of NimbarDatabase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/activity/event.h"
#include "kit/activity/events_page.h"
#include "kit/activity/network_coverage.h"
#include "kit/foundation/identifiers.h"

namespace nimbar::storage {

class Connection;

// The byte budget of one page of events (the run pages and the cross-run feed).
inline constexpr std::int64_t maxPageBytes = 4'194'304;
// The most allow-rule change events read for one run.
inline constexpr std::int64_t maxRuleChangeEvents = 4000;

// Where a named blob of an event stands.
struct EventBlobLookup {
  struct NoRun {
    bool operator==(const NoRun&) const = default;
  };
  struct NoEvent {
    bool operator==(const NoEvent&) const = default;
  };
  struct NoName {
    bool operator==(const NoName&) const = default;
  };
  std::variant<std::string, NoRun, NoEvent, NoName> value;

  static EventBlobLookup hash(std::string h) { return {std::move(h)}; }
  static EventBlobLookup noRun() { return {NoRun{}}; }
  static EventBlobLookup noEvent() { return {NoEvent{}}; }
  static EventBlobLookup noName() { return {NoName{}}; }
  // The blob's hash, when the lookup found one.
  const std::string* blobHash() const { return std::get_if<std::string>(&value); }

  bool operator==(const EventBlobLookup&) const = default;
};

// One change of a run's allow rules.
struct RuleChange {
  bool added = false;  // false: removed
  std::string ruleId;
  std::string host;  // empty when the event names none

  bool operator==(const RuleChange&) const = default;
};

// Stores the event with the next number of its run (its own id is ignored) and its summary
// repaired and cut to 200 scalars; returns it as stored. The hash-chain fields are stored as given.
// Needs a write access; errors of the insert pass unchanged and store nothing.
Event appendEvent(Connection& connection, Event event, const std::optional<std::string>& searchContent);

// The size estimate of an event in a page: compact JSON of its attrs (4 for none, 0 when they
// cannot be written), plus its summary's bytes, plus 512.
std::int64_t eventBytes(const Event& event);
// The events (rising numbers) that fit maxPageBytes, walked from the oldest, or from the newest
// when `newestFirst`; the first event walked is always kept. Rising numbers again.
std::vector<Event> fitted(std::vector<Event> events, bool newestFirst);

// One page of the run's events; none when the run does not exist. internal "The run <id> has an
// unknown state." for a stored state that is no RunState.
std::optional<EventsPage> eventsPage(Connection& connection, const EventsRequest& request, const RunID& run);

// Up to `count` (at most 2000) newest events, rising by number. An empty kinds list gives none.
std::vector<Event> newestEvents(Connection& connection, const RunID& run, std::int64_t count,
                                const std::optional<std::vector<EventKind>>& kinds);
// Events after the number (at most 2001), rising. An empty kinds list gives none.
std::vector<Event> eventsAfter(Connection& connection, const RunID& run, std::int64_t afterId, std::int64_t limit,
                               const std::optional<std::vector<EventKind>>& kinds);
// The events of the first 200 distinct non-negative numbers, rising; missing ones are left out.
std::vector<Event> eventsWithIds(Connection& connection, const RunID& run, const std::vector<std::int64_t>& ids);

NetworkCoverage networkCoverage(Connection& connection, const RunID& run);
// The run's public destinations by address and name, most bytes first, at most 500.
std::vector<NetworkDestination> networkDestinations(Connection& connection, const RunID& run);

EventBlobLookup eventBlobHash(Connection& connection, const RunID& run, std::int64_t eventId, std::string_view name);
// The allow-rule changes of the run in event order (from at most 4000 events).
std::vector<RuleChange> ruleChanges(Connection& connection, const RunID& run);
// The network mode the run last switched to, if it ever did.
std::optional<std::string> lastModeChange(Connection& connection, const RunID& run);

}  // namespace nimbar::storage

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/foundation/testing.h"
#include "storage/events/event_log.h"
#include "storage/events/tests/events_fixture.h"

namespace nimbar::storage {
namespace {

using namespace nimbar::storage::testing;
using Code = NimbarError::Code;
using nimbar::testing::errorOf;

std::vector<std::int64_t> ids(const std::vector<Event>& events) {
  std::vector<std::int64_t> out;
  for (const Event& e : events) out.push_back(e.id);
  return out;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

class EventLog : public EventsTest {
 protected:
  void addEvents(const RunID& run, int n, EventKind kind = EventKind::tool) {
    std::vector<Event> events;
    for (int i = 0; i < n; ++i) events.push_back(event(run, 100 + i, kind));
    appendAll(events);
  }
  std::optional<EventsPage> page(const EventsRequest& request, const RunID& run = kRunA) {
    return read([&](Connection& c) { return eventsPage(c, request, run); });
  }
};

TEST_F(EventLog, AppendNumbersEachRunFromOneAndStoresTheSummaryCut) {
  addRun(kRunA);
  Event e = event(kRunA, 5);
  e.id = 77;  // ignored
  e.summary = std::string(250, 'x') + "\xff";
  e.prevHash = "prev";
  const Event first = append(e);
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.summary, std::string(200, 'x'));
  EXPECT_EQ(first.prevHash, "prev");
  EXPECT_FALSE(first.hash);
  EXPECT_EQ(append(event(kRunA, 6)).id, 2);
  EXPECT_EQ(append(event(kRunB, 6)).id, 1);  // numbers are per run (no runs row needed)
  addEvents(kRunA, 5);
  // Numbers freed at the top are given again; lower gaps are not filled.
  write([](Connection& c) { c.execute("DELETE FROM events WHERE runId = ? AND id IN (1, 7)", kRunA.rawValue()); });
  EXPECT_EQ(append(event(kRunA, 7)).id, 7);
  const auto stored = read([](Connection& c) { return eventsWithIds(c, kRunA, {1, 2, 7}); });
  EXPECT_EQ(ids(stored), (std::vector<std::int64_t>{2, 7}));

  // A failing insert stores nothing and uses no number.
  Event bad = event(kRunA, 8);
  write([&](Connection& c) {
    c.execute("CREATE TEMP TRIGGER refuse BEFORE INSERT ON events WHEN NEW.ts = 8 BEGIN SELECT RAISE(ABORT, 'no'); END");
  });
  EXPECT_ANY_THROW(append(bad));
  EXPECT_EQ(append(event(kRunA, 9)).id, 8);
}

TEST_F(EventLog, AscendingPagesClampTheirRequestAndReportWhatFollows) {
  addRun(kRunA);
  addEvents(kRunA, 510);
  struct Case {
    std::int64_t afterId, limit;
    std::vector<std::int64_t> ids;
    bool hasMore;
    std::int64_t lastId;
  };
  const std::vector<Case> cases = {
      {0, 0, {1}, true, 1},
      {-5, -3, {1}, true, 1},
      {0, 1000, range(1, 500), true, 500},
      {500, 10, range(501, 510), false, 510},  // exactly limit
      {499, 10, range(500, 509), true, 509},   // limit + 1
      {510, 10, {}, false, 510},
      {999, 10, {}, false, 999},
  };
  for (const Case& c : cases) {
    EventsRequest r;
    r.afterId = c.afterId;
    r.limit = c.limit;
    const auto p = page(r);
    ASSERT_TRUE(p);
    EXPECT_EQ(ids(p->events), c.ids) << c.afterId << " " << c.limit;
    EXPECT_EQ(p->hasMore, c.hasMore) << c.afterId << " " << c.limit;
    EXPECT_EQ(p->lastId, c.lastId) << c.afterId << " " << c.limit;
    EXPECT_EQ(p->state, RunState::running);
  }
}

TEST_F(EventLog, TailPagesKindsAndRefreshedRows) {
  addRun(kRunA);
  addEvents(kRunA, 2100);
  addEvents(kRunA, 3, EventKind::net);
  EventsRequest r;
  r.tail = 5000;
  auto p = page(r);
  EXPECT_EQ(ids(p->events), range(104, 2103));  // at most 2000
  EXPECT_FALSE(p->hasMore);
  EXPECT_EQ(p->lastId, 2103);

  r.tail = 2;
  r.kinds = std::vector<EventKind>{EventKind::net, EventKind::net, EventKind::dns};
  p = page(r);
  EXPECT_EQ(ids(p->events), (std::vector<std::int64_t>{2102, 2103}));
  r.kinds = std::vector<EventKind>{};
  p = page(r);
  EXPECT_TRUE(p->events.empty());
  EXPECT_EQ(p->lastId, 0);

  // Refreshed rows: the first 200 distinct non-negative numbers, rising; missing ones left out.
  EventsRequest refresh;
  refresh.limit = 1;
  refresh.refreshIds = {-1, 5, 5, 3, 9999};
  for (std::int64_t i = 300; i > 0; --i) refresh.refreshIds.push_back(i + 10);
  p = page(refresh);
  std::vector<std::int64_t> expected = {3, 5};
  for (std::int64_t i = 11; expected.size() < 200; ++i) expected.push_back(i);
  EXPECT_EQ(ids(p->refreshed), expected);
  EXPECT_EQ(ids(p->events), (std::vector<std::int64_t>{1}));

  EventsRequest none;
  none.tail = 10;
  addRun(kRunB);
  p = page(none, kRunB);
  EXPECT_TRUE(p->events.empty());
  EXPECT_EQ(p->lastId, 0);
}

// The budget is 4 MiB of JSON by definition, which the sanitizer build handles slowly (seconds); the
// tail and single-event cases therefore run on fitted() alone.
TEST_F(EventLog, PagesKeepToTheByteBudget) {
  addRun(kRunA);
  // Three events of 1.5 MiB by the estimate: two fit the 4 MiB budget.
  const std::string big(3 << 19, 'a');
  std::vector<Event> events;
  for (int i = 0; i < 3; ++i) events.push_back(event(kRunA, i, EventKind::tool, object({{"t", RecordJSON(big)}})));
  appendAll(events);
  EXPECT_EQ(eventBytes(events[0]), static_cast<std::int64_t>(big.size()) + 8 + 1 + 512);
  EXPECT_EQ(eventBytes(event(kRunA, 0)), 4 + 1 + 512);

  const auto p = page(EventsRequest{});
  EXPECT_EQ(ids(p->events), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(p->hasMore);
  EXPECT_EQ(p->lastId, 2);

  for (std::size_t i = 0; i < events.size(); ++i) events[i].id = static_cast<std::int64_t>(i) + 1;
  EXPECT_EQ(ids(fitted(events, true)), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(ids(fitted(events, false)), (std::vector<std::int64_t>{1, 2}));
  events.resize(2);
  EXPECT_EQ(fitted(events, true), events);

  // One event larger than the budget is kept alone, walked from either end.
  const std::vector<Event> huge = {event(kRunB, 1, EventKind::tool, object({{"t", RecordJSON(std::string(maxPageBytes, 'b'))}})),
                                   event(kRunB, 2)};
  EXPECT_EQ(fitted(huge, false), std::vector<Event>{huge[0]});
  EXPECT_EQ(fitted(huge, true), std::vector<Event>{huge[1]});
}

TEST_F(EventLog, MissingRunsAndUnknownStates) {
  EXPECT_FALSE(page(EventsRequest{}));
  addRun(kRunA);
  write([](Connection& c) { c.execute("UPDATE runs SET state = 'sleeping'"); });
  const NimbarError e = errorOf([&] { (void)page(EventsRequest{}); });
  EXPECT_EQ(e.code(), Code::internal);
  EXPECT_EQ(e.message(), "The run " + kRunA.rawValue() + " has an unknown state.");
  EXPECT_EQ(read([](Connection& c) { return eventBlobHash(c, kRunB, 1, "body"); }), EventBlobLookup::noRun());
  const NetworkCoverage empty = read([](Connection& c) { return networkCoverage(c, kRunB); });
  EXPECT_EQ(empty, (NetworkCoverage{0, 0, 0, 0, 0, std::vector<NetworkDestination>{}}));
}

TEST_F(EventLog, CoverageCountsPublicDestinations) {
  addRun(kRunA);
  const auto conn = [&](std::int64_t id, std::string protocol, std::optional<std::string> name,
                        std::optional<std::string> address, std::int64_t up, std::string visibility = "inspected",
                        std::string status = "closed") {
    addConnection({kRunA, id, id, std::move(protocol), std::move(name), std::move(address), up, 1, std::move(visibility),
                   std::move(status)});
  };
  conn(1, "tcp", "a.example", "8.8.8.8", 99);
  conn(2, "tcp", "b.example", "8.8.8.8", 9);   // two names on one address
  conn(3, "tcp", "c.example", "1.1.1.1", 9);   // tie in bytes: address order
  conn(4, "tcp", "", "9.9.9.9", 0, "metadata-only", "refused");
  conn(5, "tcp", "private", "10.0.0.1", 500, "blocked");
  conn(6, "dns", "d.example", "4.4.4.4", 500);
  conn(7, "tcp", "e.example", std::nullopt, 500, "dropped");
  conn(8, "tcp", "f.example", "", 500);
  write([](Connection& c) {
    c.execute("INSERT INTO exchanges (runId, id, connectionId, ts, method, host, path, blocked) VALUES (?, 1, 1, 1, "
              "'GET', 'h', '/', 1), (?, 2, 1, 1, 'GET', 'h', '/', 0)",
              kRunA.rawValue(), kRunA.rawValue());
    c.execute("INSERT INTO drop_counters (runId, kind, packets) VALUES (?, 'ipv6', 42)", kRunA.rawValue());
  });
  const NetworkCoverage coverage = read([](Connection& c) { return networkCoverage(c, kRunA); });
  EXPECT_EQ(coverage.connections, 8);
  EXPECT_EQ(coverage.inspected, 5);
  EXPECT_EQ(coverage.metadataOnly, 1);
  EXPECT_EQ(coverage.blocked, 1 + 3);
  EXPECT_EQ(coverage.droppedIPv6Packets, 42);
  EXPECT_EQ(coverage.destinations, (std::vector<NetworkDestination>{{"8.8.8.8", "a.example", 1, 100, 0},
                                                                    {"1.1.1.1", "c.example", 1, 10, 0},
                                                                    {"8.8.8.8", "b.example", 1, 10, 0},
                                                                    {"9.9.9.9", std::nullopt, 1, 1, 1}}));
}

TEST_F(EventLog, BlobHashesRuleChangesAndModeChanges) {
  addRun(kRunA);
  const std::string h(64, 'a');
  Event withBlobs = event(kRunA, 1);
  withBlobs.blobs = object({{"body", RecordJSON(h)}, {"upper", RecordJSON(std::string(64, 'A'))}, {"n", RecordJSON(3)}});
  append(withBlobs);
  append(event(kRunA, 2));
  const auto lookup = [&](std::int64_t id, std::string_view name) {
    return read([&](Connection& c) { return eventBlobHash(c, kRunA, id, name); });
  };
  EXPECT_EQ(lookup(1, "body"), EventBlobLookup::hash(h));
  EXPECT_EQ(lookup(1, "upper"), EventBlobLookup::noName());
  EXPECT_EQ(lookup(1, "n"), EventBlobLookup::noName());
  EXPECT_EQ(lookup(1, "missing"), EventBlobLookup::noName());
  EXPECT_EQ(lookup(2, "body"), EventBlobLookup::noName());
  EXPECT_EQ(lookup(3, "body"), EventBlobLookup::noEvent());

  const auto note = [&](RecordJSON::Object attrs, EventSource source = EventSource::hostVM) {
    Event e = event(kRunA, 3, EventKind::system, object(std::move(attrs)));
    e.source = source;
    append(e);
  };
  EXPECT_FALSE(read([](Connection& c) { return lastModeChange(c, kRunA); }));
  note({{"note", RecordJSON("rule-added")}, {"ruleId", RecordJSON("r1")}, {"host", RecordJSON("x.example")}});
  note({{"note", RecordJSON("rule-added")}});  // no ruleId: skipped
  note({{"note", RecordJSON("mode-changed")}, {"to", RecordJSON("open")}});
  note({{"note", RecordJSON("rule-removed")}, {"ruleId", RecordJSON("r1")}, {"host", RecordJSON(5)}});
  note({{"note", RecordJSON("rule-removed")}, {"ruleId", RecordJSON("r2")}}, EventSource::hostGateway);
  note({{"note", RecordJSON("mode-changed")}, {"to", RecordJSON("blocked")}});
  EXPECT_EQ(read([](Connection& c) { return ruleChanges(c, kRunA); }),
            (std::vector<RuleChange>{{true, "r1", "x.example"}, {false, "r1", ""}}));
  EXPECT_EQ(read([](Connection& c) { return lastModeChange(c, kRunA); }), "blocked");
}

}  // namespace
}  // namespace nimbar::storage

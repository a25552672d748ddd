#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/foundation/testing.h"
#include "storage/events/all_events.h"
#include "storage/events/tests/events_fixture.h"

namespace nimbar::storage {
namespace {

using namespace nimbar::storage::testing;
using Code = NimbarError::Code;
using nimbar::testing::errorOf;

const std::string kBadCursor = "The cursor is not valid for this request. Ask for the first page again.";

TEST(AllEventsCursor, TextsParseBackAndAnythingElseIsRefused) {
  const AllEventsCursor cursor{1700000000000000, 42, "0123456789abcdef", kRunA};
  EXPECT_EQ(cursor.text(), "c1.1700000000000000.42.0123456789abcdef." + kRunA.rawValue());
  EXPECT_EQ(AllEventsCursor::parse(cursor.text()), cursor);
  EXPECT_EQ(AllEventsCursor::parse("c1.0.1.0123456789abcdef." + kRunA.rawValue()),
            (AllEventsCursor{0, 1, "0123456789abcdef", kRunA}));
  EXPECT_EQ(AllEventsCursor::parse("c1.0009223372036854775807.000000000000000007.0123456789abcdef." + kRunA.rawValue()),
            std::nullopt);  // 22 digits
  EXPECT_EQ(AllEventsCursor::parse("c1.009.007.0123456789abcdef." + kRunA.rawValue()),
            (AllEventsCursor{9, 7, "0123456789abcdef", kRunA}));
  EXPECT_EQ(AllEventsCursor::parse("c1.9223372036854775807.999999999999999999.0123456789abcdef." + kRunA.rawValue()),
            (AllEventsCursor{std::numeric_limits<std::int64_t>::max(), 999999999999999999, "0123456789abcdef", kRunA}));
  const std::string run = "." + kRunA.rawValue();
  for (const std::string& bad : std::vector<std::string>{
           "c1.5.1.0123456789abcdef",                        // four parts
           "c2.5.1.0123456789abcdef" + run, "C1.5.1.0123456789abcdef" + run,
           "c1.9223372036854775808.1.0123456789abcdef" + run,                 // beyond int64
           "c1.12345678901234567890.1.0123456789abcdef" + run,                // 20 digits
           "c1.-5.1.0123456789abcdef" + run, "c1.+5.1.0123456789abcdef" + run, "c1. 5.1.0123456789abcdef" + run,
           "c1..1.0123456789abcdef" + run, "c1.5.0.0123456789abcdef" + run,
           "c1.5.1234567890123456789.0123456789abcdef" + run,                 // id of 19 digits
           "c1.5.1x.0123456789abcdef" + run, "c1.5.1.0123456789abcde" + run, "c1.5.1.0123456789abcdef0" + run,
           "c1.5.1.0123456789ABCDEF" + run, "c1.5.1.0123456789abcdef.01HZX000000000000000000AAA",
           "c1.5.1.0123456789abcdef.run_01HZX00000000000000000UUU",          // U is no ULID digit
           "c1.5.1.0123456789abcdef" + run + ".x",                           // a sixth part
           std::string("c1.5.1.0123456789abcdef.run_") + std::string(240, '0'),  // too long
       })
    EXPECT_EQ(AllEventsCursor::parse(bad), std::nullopt) << bad;
}

TEST(AllEventsCursor, FingerprintsFollowTheFiltersOnly) {
  AllEventsRequest base;
  base.from = 5;
  base.agentId = "claude-code";
  const std::string fp = AllEventsCursor::fingerprintOf(base);
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);

  AllEventsRequest same = base;
  same.limit = 3;
  same.totals = true;
  same.cursor = "anything";
  EXPECT_EQ(AllEventsCursor::fingerprintOf(same), fp);

  AllEventsRequest networkOnly = base;
  networkOnly.networkOnly = true;
  AllEventsRequest networkKinds = base;
  networkKinds.kinds = std::vector<EventKind>{EventKind::blocked, EventKind::net, EventKind::dns, EventKind::net};
  EXPECT_EQ(AllEventsCursor::fingerprintOf(networkOnly), AllEventsCursor::fingerprintOf(networkKinds));
  EXPECT_NE(AllEventsCursor::fingerprintOf(networkOnly), fp);

  std::set<std::string> seen{fp};
  const auto differs = [&](AllEventsRequest r) { EXPECT_TRUE(seen.insert(AllEventsCursor::fingerprintOf(r)).second); };
  AllEventsRequest r = base;
  r.from = 6;
  differs(r);
  r = base;
  r.to = 5;
  differs(r);
  r = base;
  r.agentId = "codex";
  differs(r);
  r = base;
  r.projectId = "claude-code";
  differs(r);
  r = base;
  r.host = "a\"b";
  differs(r);
  r = base;
  r.kinds = std::vector<EventKind>{EventKind::tool};
  differs(r);
  r = base;
  r.kinds = std::vector<EventKind>{};
  differs(r);
}

TEST(ClampedInt64, ComparesBeforeConverting) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {0.0, 0}, {-0.0, 0}, {-3.7, 0}, {41.9, 41}, {1e18, 1000000000000000000}, {9.19e18, 9190000000000000000},
      {9.2e18, max}, {9.3e18, max}, {1e300, max}, {-1e300, 0},
      {std::numeric_limits<double>::infinity(), max}, {-std::numeric_limits<double>::infinity(), max},
      {std::numeric_limits<double>::quiet_NaN(), max}};
  for (const auto& [in, out] : cases) EXPECT_EQ(clampedInt64(in), out) << in;
}

class AllEvents : public EventsTest {
 protected:
  AllEventsPage page(const AllEventsRequest& r) {
    return read([&](Connection& c) { return allEventsPage(c, r); });
  }
  static std::vector<std::string> keys(const AllEventsPage& p) {
    std::vector<std::string> out;
    for (const auto& item : p.items) out.push_back(item.event.runId.rawValue().substr(27) + "/" + std::to_string(item.event.id));
    return out;
  }
};

TEST_F(AllEvents, PagesWalkEqualTimesAcrossRunsWithoutRepeatsOrGapsWhileEventsArrive) {
  addRun(kRunA, "claude-code", "p1", "first");
  addRun(kRunB, "codex", "p2");
  for (int i = 0; i < 3; ++i) {
    append(event(kRunA, 100));
    append(event(kRunB, 100));
  }
  append(event(kRunA, 50));
  append(event(kRunC, 100));  // no runs row: never listed

  AllEventsRequest r;
  r.limit = 1;
  std::vector<std::string> seen;
  for (int n = 0; n < 20; ++n) {
    const AllEventsPage p = page(r);
    ASSERT_LE(p.items.size(), 1u);
    for (const auto& k : keys(p)) seen.push_back(k);
    if (n == 1) append(event(kRunB, 500));  // newer than the walk: not in its later pages
    if (!p.nextCursor) break;
    r.cursor = p.nextCursor;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"BBB/3", "BBB/2", "BBB/1", "AAA/3", "AAA/2", "AAA/1", "AAA/4"}));

  AllEventsRequest all;
  all.limit = 8;  // the seven and the one that arrived
  AllEventsPage p = page(all);
  EXPECT_EQ(p.items.size(), 8u);
  EXPECT_FALSE(p.nextCursor);  // exactly the limit
  EXPECT_EQ(p.items.front().agentId, "codex");
  EXPECT_EQ(p.items.back().title, "first");
  EXPECT_EQ(p.items.back().projectId, "p1");
  all.limit = 7;
  p = page(all);
  ASSERT_TRUE(p.nextCursor);
  all.cursor = p.nextCursor;
  EXPECT_EQ(keys(page(all)), (std::vector<std::string>{"AAA/4"}));
  EXPECT_TRUE(AllEventsCursor::parse(*p.nextCursor));
  EXPECT_EQ(AllEventsCursor::parse(*p.nextCursor)->id, 1);
}

TEST_F(AllEvents, CursorsAreBoundToTheirFiltersAndTheirEvent) {
  addRun(kRunA);
  for (int i = 0; i < 3; ++i) append(event(kRunA, 10 + i, EventKind::net));
  AllEventsRequest r;
  r.limit = 1;
  r.networkOnly = true;
  const std::string cursor = *page(r).nextCursor;

  AllEventsRequest replay;
  replay.kinds = std::vector<EventKind>{EventKind::dns, EventKind::net, EventKind::blocked};
  replay.cursor = cursor;
  replay.limit = 5;
  EXPECT_EQ(page(replay).items.size(), 2u);

  replay.from = 0;
  NimbarError e = errorOf([&] { (void)page(replay); });
  EXPECT_EQ(e.code(), Code::invalidState);
  EXPECT_EQ(e.message(), kBadCursor);
  replay.from.reset();
  for (const std::string& bad : {std::string("c1.x"), cursor + "0"}) {
    replay.cursor = bad;
    EXPECT_EQ(errorOf([&] { (void)page(replay); }).message(), kBadCursor);
  }
  replay.cursor = "";
  EXPECT_EQ(errorOf([&] { (void)page(replay); }).message(), "The cursor is not valid.");

  // The event the cursor names is gone with its run.
  write([](Connection& c) { c.execute("DELETE FROM events WHERE runId = ?", kRunA.rawValue()); });
  replay.cursor = cursor;
  EXPECT_EQ(errorOf([&] { (void)page(replay); }).message(), kBadCursor);
}

TEST_F(AllEvents, FiltersKindsHostsAndTheBudget) {
  addRun(kRunA, "a1", "p1");
  addRun(kRunB, "a2", "p2");
  append(event(kRunA, 1, EventKind::net, object({{"host", RecordJSON("x.example")}})));
  append(event(kRunA, 2, EventKind::dns, object({{"host", RecordJSON("y.example")}})));
  append(event(kRunB, 3, EventKind::tool));
  append(event(kRunB, 4, EventKind::net, object({{"host", RecordJSON(5)}})));
  const auto count = [&](AllEventsRequest r) { return page(r).items.size(); };
  AllEventsRequest r;
  EXPECT_EQ(count(r), 4u);
  r.host = "x.example";
  EXPECT_EQ(count(r), 1u);
  r = {};
  r.from = 2;
  r.to = 3;
  EXPECT_EQ(count(r), 2u);
  r = {};
  r.agentId = "a2";
  EXPECT_EQ(count(r), 2u);
  r = {};
  r.projectId = "p1";
  r.kinds = std::vector<EventKind>{EventKind::dns};
  EXPECT_EQ(count(r), 1u);
  r = {};
  r.networkOnly = true;
  EXPECT_EQ(count(r), 3u);
  r.kinds = std::vector<EventKind>{EventKind::tool};
  r.totals = true;
  AllEventsPage p = page(r);
  EXPECT_TRUE(p.items.empty());
  EXPECT_FALSE(p.nextCursor);
  ASSERT_TRUE(p.totals);
  EXPECT_EQ(p.totals->size(), 2u);
  r = {};
  r.limit = 0;
  EXPECT_EQ(errorOf([&] { (void)page(r); }).message(), "limit must be from 1 to 500.");

  // A first item larger than the budget (here by its run's title) comes alone, with a cursor.
  addRun(kRunC, "a3", "p3", std::string(maxPageBytes, 't'));
  append(event(kRunC, 9));
  p = page(AllEventsRequest{});
  EXPECT_EQ(p.items.size(), 1u);
  ASSERT_TRUE(p.nextCursor);
  EXPECT_EQ(AllEventsCursor::parse(*p.nextCursor)->ts, 9);
}

TEST_F(AllEvents, TotalsCountUsableContextNumbersOnly) {
  addRun(kRunA, "a1");
  addRun(kRunB, "a1");
  addRun(kRunC, "a0");
  const auto ctx = [&](const RunID& run, RecordJSON::Object attrs, EventKind kind = EventKind::context) {
    append(event(run, 10, kind, object(std::move(attrs))));
  };
  ctx(kRunA, {{"inputTokens", RecordJSON(100)}, {"costUsd", RecordJSON(0.25)}});
  ctx(kRunA, {{"inputTokens", RecordJSON(-5)}, {"costUsd", RecordJSON(1)}});
  ctx(kRunB, {{"inputTokens", RecordJSON("7")}, {"outputTokens", RecordJSON(true)}});
  ctx(kRunB, {{"inputTokens", RecordJSON(3.5)}, {"costUsd", RecordJSON(-1.0)}});
  ctx(kRunB, {{"inputTokens", RecordJSON(1000)}}, EventKind::net);  // another kind never counts
  ctx(kRunC, {});
  append(event(kRunC, 11, EventKind::net));

  AllEventsRequest r;
  r.totals = true;
  r.kinds = std::vector<EventKind>{EventKind::tool};  // totals ignore kinds
  const AllEventsPage p = page(r);
  ASSERT_TRUE(p.totals);
  EXPECT_EQ(*p.totals, (std::vector<AgentTotals>{{"a0", 1, 1, std::nullopt, std::nullopt, std::nullopt},
                                                 {"a1", 2, 1, 100, std::nullopt, 1.25}}));

  // Sums beyond the range come out as its maximum.
  ctx(kRunC, {{"outputTokens", RecordJSON(std::numeric_limits<std::int64_t>::max())}});
  ctx(kRunC, {{"outputTokens", RecordJSON(std::numeric_limits<std::int64_t>::max())}});
  r.agentId = "a0";
  EXPECT_EQ(page(r).totals->at(0).outputTokens, std::numeric_limits<std::int64_t>::max());
  r.cursor = "c1.1.1.0000000000000000." + kRunA.rawValue();
  EXPECT_EQ(errorOf([&] { (void)page(r); }).message(), kBadCursor);
}

}  // namespace
}  // namespace nimbar::storage

#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/foundation/testing.h"
#include "storage/events/host_listing.h"
#include "storage/events/tests/events_fixture.h"

namespace nimbar::storage {
namespace {

using namespace nimbar::storage::testing;
using Code = NimbarError::Code;
using nimbar::testing::errorOf;

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
const std::string kBadCursor = "The cursor is not valid for this request. Ask for the first page again.";

TEST(NetworkHostsCursor, TextsParseBackAndAnythingElseIsRefused) {
  const NetworkHostsCursor cursor{30, 10, 40, "0123456789abcdef", "api.example"};
  EXPECT_EQ(cursor.text(), "h1.30.10.40.0123456789abcdef.6170692e6578616d706c65");
  EXPECT_EQ(NetworkHostsCursor::parse(cursor.text()), cursor);
  const NetworkHostsCursor wide{kMax, 0, kMax, "ffffffffffffffff", "\xc3\xa9t\xc3\xa9"};
  EXPECT_EQ(NetworkHostsCursor::parse(wide.text()), wide);
  const std::string tail = ".0123456789abcdef.61";
  for (const std::string& bad : std::vector<std::string>{
           "h2.1.1.1" + tail, "h1.1.1" + tail,                                   // version, four dots
           "h1.1.1.1.0123456789abcdef.61.62", "h1.-1.1.1" + tail, "h1.1. 1.1" + tail,
           "h1.12345678901234567890.1.1" + tail, "h1.9223372036854775808.1.1" + tail, "h1..1.1" + tail,
           "h1.1.5.4" + tail,                                                     // end before start
           "h1.1.1.1.0123456789ABCDEF.61", "h1.1.1.1.0123456789abcde.61", "h1.1.1.1.0123456789abcdef.",
           "h1.1.1.1.0123456789abcdef.6", "h1.1.1.1.0123456789abcdef.6A", "h1.1.1.1.0123456789abcdef.ff",
           "h1.1.1.1.0123456789abcdef.612062",                                    // a blank in the host
           "h1.1.1.1.0123456789abcdef." + std::string(1020, '6')})
    EXPECT_EQ(NetworkHostsCursor::parse(bad), std::nullopt) << bad;
}

class Hosts : public EventsTest {
 protected:
  NetworkHostsPage page(const NetworkHostsRequest& r) {
    return read([&](Connection& c) { return networkHostsPage(c, r); });
  }
  void hit(const RunID& run, std::int64_t ts, RecordJSON::Object attrs, EventKind kind = EventKind::net,
           EventStatus status = EventStatus::ok) {
    Event e = event(run, ts, kind, object(std::move(attrs)));
    e.status = status;
    append(e);
  }
  static RecordJSON::Object host(std::string h) { return {{"host", RecordJSON(std::move(h))}}; }
  static std::vector<std::string> hosts(const NetworkHostsPage& p) {
    std::vector<std::string> out;
    for (const auto& r : p.rows) out.push_back(r.host);
    return out;
  }
};

TEST_F(Hosts, RowsCountTheirEventsAndPageByLastTimeThenHost) {
  addRun(kRunA);
  addRun(kRunB);
  hit(kRunA, 10, {{"host", RecordJSON("a")}, {"bytesUp", RecordJSON(100)}, {"bytesDown", RecordJSON(7)}});
  hit(kRunB, 20, {{"host", RecordJSON("a")}, {"bytesUp", RecordJSON(-5)}, {"bytesDown", RecordJSON(kMax)}});
  hit(kRunB, 21, {{"host", RecordJSON("a")}, {"bytesUp", RecordJSON(2.5)}, {"bytesDown", RecordJSON(kMax)}});
  hit(kRunA, 22, {{"host", RecordJSON("a")}, {"bytesUp", RecordJSON("9")}}, EventKind::blocked);
  hit(kRunA, 23, host("a"), EventKind::net, EventStatus::blocked);
  hit(kRunA, 24, host("a"), EventKind::dns);  // counts nowhere
  hit(kRunA, 30, host("b"));
  hit(kRunA, 30, host("c"));
  hit(kRunA, 5, host("d"));
  hit(kRunC, 40, host("gone"));  // no runs row
  hit(kRunA, 6, {{"host", RecordJSON(3)}});
  hit(kRunA, 7, host(""));

  NetworkHostsRequest r;
  NetworkHostsPage p = page(r);
  EXPECT_EQ(hosts(p), (std::vector<std::string>{"c", "b", "a", "d"}));
  EXPECT_EQ(p.windowStart, 5);
  EXPECT_EQ(p.windowEnd, 30);
  EXPECT_EQ(p.unplacedBlocked, 1);
  EXPECT_FALSE(p.nextCursor);
  const NetworkHostSummary& a = p.rows[2];
  EXPECT_EQ(a.runs, 2);
  EXPECT_EQ(a.requests, 5);
  EXPECT_EQ(a.blocked, 2);
  EXPECT_EQ(a.bytesUp, 100);
  EXPECT_EQ(a.bytesDown, kMax);
  EXPECT_EQ(a.firstTs, 10);
  EXPECT_EQ(a.lastTs, 23);

  // One row a page: equal last times split between pages lose and repeat nothing; only limit may change.
  r.limit = 1;
  std::vector<std::string> walked;
  for (int n = 0; n < 10; ++n) {
    p = page(r);
    for (const auto& h : hosts(p)) walked.push_back(h);
    EXPECT_EQ(p.windowStart, 5);
    if (n > 0) {
      EXPECT_FALSE(p.unplacedBlocked);
    }
    if (n == 0) hit(kRunA, 35, host("late"));  // after the window: never in this walk
    if (!p.nextCursor) break;
    r.cursor = p.nextCursor;
    r.limit = n == 0 ? 2 : 1;
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"c", "b", "a", "d"}));

  r = {};
  r.limit = 3;
  p = page(r);
  ASSERT_TRUE(p.nextCursor);
  const auto cursor = NetworkHostsCursor::parse(*p.nextCursor);
  EXPECT_EQ(cursor->host, "b");
  EXPECT_EQ(cursor->lastTs, 30);
  r.cursor = p.nextCursor;
  r.from = 0;
  EXPECT_EQ(errorOf([&] { (void)page(r); }).message(), kBadCursor);
  r.from.reset();
  r.agentId = "x";
  EXPECT_EQ(errorOf([&] { (void)page(r); }).message(), kBadCursor);
}

TEST_F(Hosts, BucketsSpanTheWindowWithoutOverflow) {
  addRun(kRunA);
  for (std::int64_t t = 0; t < 24; ++t) hit(kRunA, t, host("each"));
  NetworkHostsRequest r;
  NetworkHostsPage p = page(r);
  EXPECT_EQ(p.rows[0].buckets, std::vector<std::int64_t>(24, 1));

  // A window of one instant puts everything in bucket 0.
  r.from = 5;
  r.to = 5;
  p = page(r);
  std::vector<std::int64_t> one(24, 0);
  one[0] = 1;
  EXPECT_EQ(p.rows[0].buckets, one);

  // The whole 64-bit range: its span does not fit, and (ts - start) * 24 leaves the integers.
  addRun(kRunB, "other");
  hit(kRunB, kMax, host("far"));
  hit(kRunB, kMax / 5 * 2, host("far"));  // 9.6 twenty-fourths in
  r = {};
  r.from = 0;
  r.to = kMax;
  r.agentId = "other";
  r.limit = 1;
  p = page(r);
  std::vector<std::int64_t> far(24, 0);
  far[9] = 1;
  far[23] = 1;
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0].buckets, far);

  // A cursor with the same whole window is usable; one outside the request's bounds is not.
  r.agentId = "claude-code";
  const std::string fp = NetworkHostsCursor::fingerprintOf(r);
  r.cursor = NetworkHostsCursor{kMax, 0, kMax, fp, "zzz"}.text();
  p = page(r);
  EXPECT_EQ(hosts(p), std::vector<std::string>{"each"});
  std::vector<std::int64_t> first(24, 0);
  first[0] = 24;  // 24 microseconds out of the whole range
  EXPECT_EQ(p.rows[0].buckets, first);
  r.cursor = NetworkHostsCursor{10, 0, 9, fp, "zzz"}.text();  // last row outside the window
  EXPECT_EQ(errorOf([&] { (void)page(r); }).message(), kBadCursor);
  r.from = 1;
  r.cursor = NetworkHostsCursor{10, 0, 20, NetworkHostsCursor::fingerprintOf(r), "zzz"}.text();
  EXPECT_EQ(errorOf([&] { (void)page(r); }).message(), kBadCursor);
}

TEST_F(Hosts, AddressesArePublicSortedAndAtMostEight) {
  addRun(kRunA);
  for (int i = 1; i <= 10; ++i)
    addConnection({kRunA, i, i, "tcp", "many", "8.8.8." + std::to_string(i)});
  addConnection({kRunA, 20, 1, "tcp", "many", "10.0.0.1"});
  addConnection({kRunA, 21, 1, "dns", "own", "9.9.9.9"});
  addConnection({kRunA, 22, 1, "dns", "own", "7.7.7.7"});
  hit(kRunA, 1, host("many"));
  hit(kRunA, 2, {{"host", RecordJSON("own")}, {"connectionId", RecordJSON(21)}});
  hit(kRunA, 3, {{"host", RecordJSON("stated")}, {"address", RecordJSON("1.2.3.4")}, {"connectionId", RecordJSON(21)}});
  hit(kRunA, 4, {{"connectionId", RecordJSON(99)}}, EventKind::blocked);                        // unplaced
  hit(kRunA, 5, {{"connectionId", RecordJSON(21)}}, EventKind::blocked);                        // has its connection's
  hit(kRunA, 6, {{"host", RecordJSON("x")}, {"address", RecordJSON("")}}, EventKind::blocked);  // unplaced
  const NetworkHostsPage p = page(NetworkHostsRequest{});
  EXPECT_EQ(p.unplacedBlocked, 2);
  std::map<std::string, std::vector<std::string>> byHost;
  for (const auto& row : p.rows) byHost[row.host] = row.addresses;
  EXPECT_EQ(byHost["many"], (std::vector<std::string>{"8.8.8.1", "8.8.8.10", "8.8.8.2", "8.8.8.3", "8.8.8.4",
                                                      "8.8.8.5", "8.8.8.6", "8.8.8.7"}));
  EXPECT_EQ(byHost["own"], std::vector<std::string>{"9.9.9.9"});  // its own connection, DNS or not
  EXPECT_EQ(byHost["stated"], std::vector<std::string>{"1.2.3.4"});
  EXPECT_EQ(byHost["x"], std::vector<std::string>{});
}

TEST_F(Hosts, NothingMatchingGivesNoWindow) {
  addRun(kRunA);
  hit(kRunA, 3, {}, EventKind::blocked);
  const NetworkHostsPage p = page(NetworkHostsRequest{});
  EXPECT_TRUE(p.rows.empty());
  EXPECT_FALSE(p.nextCursor);
  EXPECT_FALSE(p.windowStart);
  EXPECT_FALSE(p.windowEnd);
  EXPECT_EQ(p.unplacedBlocked, 1);
  NetworkHostsRequest r;
  r.limit = 101;
  EXPECT_EQ(errorOf([&] { (void)page(r); }).message(), "limit must be from 1 to 100.");
}

}  // namespace
}  // namespace nimbar::storage

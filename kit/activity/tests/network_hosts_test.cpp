#include "kit/activity/network_hosts.h"

#include <gtest/gtest.h>

#include <limits>

#include "kit/activity/network_coverage.h"
#include "kit/activity/tests/decode_support.h"
#include "kit/codec/base64.h"

namespace nimbar::test {
namespace {

constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

std::string message(const NetworkHostsRequest& r) { return violationText(r.violation()); }

TEST(NetworkHostsRequest, ViolationsInOrder) {
  const auto with = [](auto change) {
    NetworkHostsRequest r;
    change(r);
    return message(r);
  };
  std::string threeByte;
  for (int i = 0; i < 342; ++i) threeByte += "\xe2\x82\xac";
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {with([](auto&) {}), "valid"},
      {with([](auto& r) { r.limit = 0; }), "limit must be from 1 to 100."},
      {with([](auto& r) { r.limit = -1; }), "limit must be from 1 to 100."},
      {with([](auto& r) { r.limit = 101; }), "limit must be from 1 to 100."},
      {with([](auto& r) { r.limit = 100; }), "valid"},
      {with([](auto& r) { r.limit = 0; r.from = -5; }), "limit must be from 1 to 100."},
      {with([](auto& r) { r.from = -5; r.to = -10; }), "from must not be negative."},
      {with([](auto& r) { r.to = -10; }), "to must not be negative."},
      {with([](auto& r) { r.from = 3; r.to = 3; }), "valid"},
      {with([](auto& r) { r.from = 4; r.to = 3; }), "from must not be after to."},
      {with([](auto& r) { r.agentId = ""; }), "The agent id is not valid."},
      {with([](auto& r) { r.agentId = std::string(128, 'a'); }), "valid"},
      {with([](auto& r) { r.agentId = std::string(129, 'a'); }), "The agent id is not valid."},
      {with([](auto& r) { r.projectId = "p\x7f"; }), "The project id is not valid."},
      {with([](auto& r) { r.cursor = ""; }), "The cursor is not valid."},
      {with([](auto& r) { r.cursor = std::string(1024, 'c'); }), "valid"},
      {with([](auto& r) { r.cursor = std::string(1025, 'c'); }), "The cursor is not valid."},
      {with([&](auto& r) { r.cursor = threeByte; }), "The cursor is not valid."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(NetworkHostsMessages, JSONForms) {
  EXPECT_EQ(encodeJSON(NetworkHostsRequest{}), R"({"limit":20})");
  EXPECT_EQ(decodeFault<NetworkHostsRequest>(R"({"from":1})"), "keyNotFound | No value associated with key \"limit\".");
  NetworkHostsRequest five;
  five.limit = 5;
  EXPECT_EQ(decodeJSON<NetworkHostsRequest>(R"({"limit":5,"cursor":null})"), five);
  const auto row = decodeJSON<NetworkHostSummary>(
      R"({"host":"a","runs":1,"requests":2,"blocked":0,"bytesUp":3,"bytesDown":4,"firstTs":5,"lastTs":6,"buckets":[1,2,3],"addresses":["1","2","3","4","5","6","7","8","9","10"]})");
  EXPECT_EQ(row.buckets.size(), 3u);
  EXPECT_EQ(row.addresses.size(), 10u);
  EXPECT_EQ(row.id(), "a");
  EXPECT_EQ(decodeFault<NetworkHostSummary>(R"({"host":"a"})"), "keyNotFound | No value associated with key \"addresses\".");
  EXPECT_EQ(decodeJSON<NetworkHostsPage>(R"({"rows":[]})"), NetworkHostsPage{});
  EXPECT_EQ(decodeFault<NetworkHostsPage>(R"({"nextCursor":"x"})"), "keyNotFound | No value associated with key \"rows\".");
  expectRoundTrip(NetworkHostsPage{{row}, "next", 1, 9, 0});
}

TEST(NetworkHostsWindow, FirstPageWindow) {
  NetworkHostsRequest r;
  EXPECT_EQ(NetworkHostsWindow::firstPage(r, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(NetworkHostsWindow::firstPage(r, 10, 20), (NetworkHostsWindow{10, 20}));
  r.from = 5;
  EXPECT_EQ(NetworkHostsWindow::firstPage(r, 10, 20), (NetworkHostsWindow{5, 20}));
  r.to = 30;
  EXPECT_EQ(NetworkHostsWindow::firstPage(r, 10, 20), (NetworkHostsWindow{5, 30}));
}

TEST(NetworkHostsWindow, BucketsWithoutOverflow) {
  struct Case {
    NetworkHostsWindow w;
    std::int64_t t;
    std::size_t bucket;
  };
  const Case cases[] = {
      {{0, 23}, 0, 0},   {{0, 23}, 1, 1},          {{0, 23}, 23, 23},    {{0, 23}, 24, 23},  {{0, 23}, -1, 0},
      {{0, 47}, 1, 0},   {{0, 47}, 2, 1},          {{0, 47}, 47, 23},    {{100, 100}, 100, 0},
      {{100, 50}, 60, 0},  // an inverted window has span 1
      {{100, 50}, 101, 23},
      {{0, kMax}, kMax, 23},
      {{0, kMax}, kMax / 2, 11},
      {{kMin, kMax}, kMin, 0},
      {{kMin, kMax}, 0, 12},
      {{kMin, kMax}, kMax, 23},
      {{kMin, kMin}, kMax, 23},
      {{kMax, kMax}, kMin, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.w.bucket(c.t), c.bucket) << c.w.start << ".." << c.w.end << " @" << c.t;
}

TEST(NetworkHostsCursor, RoundTripsAndResumesAfterTheLastRow) {
  NetworkHostsRequest r;
  r.from = 100;
  r.agentId = "claude";
  NetworkHostSummary last;
  last.host = "m.example";
  last.lastTs = 150;
  const auto cursor = NetworkHostsCursor::after(r, {100, 200}, last);
  r.cursor = cursor.text();
  r.limit = 50;  // the page size may change between pages
  EXPECT_EQ(message(r), "valid");
  EXPECT_EQ(NetworkHostsCursor::of(r), cursor);
  EXPECT_EQ(cursor.window(), (NetworkHostsWindow{100, 200}));

  const auto row = [](std::int64_t ts, std::string host) {
    NetworkHostSummary s;
    s.lastTs = ts;
    s.host = std::move(host);
    return s;
  };
  EXPECT_TRUE(cursor.precedes(row(149, "z")));
  EXPECT_TRUE(cursor.precedes(row(150, "a.example")));
  EXPECT_FALSE(cursor.precedes(row(150, "m.example")));
  EXPECT_FALSE(cursor.precedes(row(150, "z")));
  EXPECT_FALSE(cursor.precedes(row(151, "a")));
  EXPECT_TRUE(NetworkHostSummary::sortsBefore(row(150, "m"), row(149, "z")));
  EXPECT_TRUE(NetworkHostSummary::sortsBefore(row(150, "m"), row(150, "a")));

  // Long ids and hosts still give a cursor within the request's limit.
  NetworkHostsRequest big;
  big.agentId = std::string(128, '"');
  big.projectId = std::string(128, '\\');
  last.host = std::string(253, '"');
  big.cursor = NetworkHostsCursor::after(big, {0, 1}, last).text();
  EXPECT_EQ(message(big), "valid");
}

TEST(NetworkHostsCursor, RefusesCursorsThatDoNotFitTheRequest) {
  NetworkHostsRequest r;
  r.from = 100;
  r.to = 300;
  r.projectId = "p";
  const auto encode = [&](NetworkHostsCursor c) { return c.text(); };
  const NetworkHostsCursor good{100, 300, 200, "h.example", NetworkHostsCursor::fingerprint(r)};
  const auto altered = [&](auto change) {
    auto c = good;
    change(c);
    return encode(c);
  };
  NetworkHostsRequest otherFilters = r;
  otherFilters.agentId = "a";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"good", encode(good)},
      {"no cursor", std::nullopt},
      {"not base64", std::string("!!!")},
      {"not JSON", base64Encode(std::string_view("{"))},
      {"unknown key", base64Encode(std::string_view(R"({"filters":"x","host":"h","lastTs":1,"windowEnd":1,"windowStart":1,"more":1})"))},
      {"missing key", base64Encode(std::string_view(R"({"host":"h","lastTs":1,"windowEnd":1,"windowStart":1})"))},
      {"other filters", NetworkHostsCursor{100, 300, 200, "h.example", NetworkHostsCursor::fingerprint(otherFilters)}.text()},
      {"start before from", altered([](auto& c) { c.windowStart = 99; })},
      {"end after to", altered([](auto& c) { c.windowEnd = 301; })},
      {"start after end", altered([](auto& c) { c.windowStart = 250; c.windowEnd = 240; })},
      {"row outside window", altered([](auto& c) { c.lastTs = 301; })},
      {"bad host", altered([](auto& c) { c.host = "a b"; })},
  };
  for (const auto& [what, text] : cases) {
    auto req = r;
    req.cursor = text;
    try {
      (void)NetworkHostsCursor::of(req);
      EXPECT_STREQ(what, "good");
    } catch (const NimbarError& e) {
      EXPECT_STRNE(what, "good");
      EXPECT_EQ(e.code(), NimbarError::Code::invalidState);
      EXPECT_EQ(e.message(), "The cursor is not valid for this request. Ask for the first page again.") << what;
    }
  }
  // Without from/to the window must still not be negative.
  NetworkHostsRequest open;
  open.cursor = NetworkHostsCursor{-5, 10, 0, "h", NetworkHostsCursor::fingerprint(open)}.text();
  EXPECT_THROW(NetworkHostsCursor::of(open), NimbarError);
}

TEST(NetworkCoverage, JSONForm) {
  EXPECT_EQ(writtenKeys(NetworkCoverage{}),
            (std::vector<std::string>{"blocked", "connections", "droppedIPv6Packets", "inspected", "metadataOnly"}));
  NetworkCoverage empty;
  empty.destinations.emplace();
  EXPECT_EQ(toJSON(empty)["destinations"], codec::Json::array());
  EXPECT_NE(empty, NetworkCoverage{});
  EXPECT_EQ(decodeJSON<NetworkCoverage>(
                R"({"connections":0,"inspected":0,"metadataOnly":0,"blocked":0,"droppedIPv6Packets":0,"destinations":null})"),
            NetworkCoverage{});
  EXPECT_EQ(decodeFault<NetworkCoverage>(R"({"connections":0,"inspected":0,"metadataOnly":0,"blocked":0})"),
            "keyNotFound | No value associated with key \"droppedIPv6Packets\".");
  const NetworkDestination unnamed{"1.2.3.4", std::nullopt, 1, 2, 0};
  EXPECT_EQ(writtenKeys(unnamed), (std::vector<std::string>{"address", "blocked", "bytes", "connections"}));
  EXPECT_EQ(decodeJSON<NetworkDestination>(R"({"address":"1.2.3.4","name":null,"connections":1,"bytes":2,"blocked":0})"), unnamed);
  EXPECT_NE(unnamed, (NetworkDestination{"1.2.3.4", "", 1, 2, 0}));
  NetworkCoverage c{3, 1, 1, 7, 0, std::vector<NetworkDestination>(501, unnamed)};
  expectRoundTrip(c);
  auto reordered = c;
  reordered.destinations->front().address = "5.6.7.8";
  auto swapped = reordered;
  std::swap(swapped.destinations->front(), swapped.destinations->back());
  EXPECT_NE(reordered, swapped);
}

}  // namespace
}  // namespace nimbar::test

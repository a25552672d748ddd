#include "kit/activity/all_events_request.h"

#include <gtest/gtest.h>

#include "kit/activity/tests/decode_support.h"

namespace nimbar::test {
namespace {

std::string message(const AllEventsRequest& r) { return violationText(r.violation()); }

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(AllEventsRequest, ViolationsInOrder) {
  const auto with = [](auto change) {
    AllEventsRequest r;
    change(r);
    return message(r);
  };
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {with([](auto&) {}), "valid"},
      {with([](auto& r) { r.limit = 0; }), "limit must be from 1 to 500."},
      {with([](auto& r) { r.limit = 501; }), "limit must be from 1 to 500."},
      {with([](auto& r) { r.limit = 1; }), "valid"},
      {with([](auto& r) { r.limit = 500; }), "valid"},
      {with([](auto& r) { r.limit = 0; r.agentId = ""; }), "limit must be from 1 to 500."},
      {with([](auto& r) { r.from = 0; }), "valid"},
      {with([](auto& r) { r.from = -1; }), "from must not be negative."},
      {with([](auto& r) { r.to = -1; }), "to must not be negative."},
      {with([](auto& r) { r.from = 5; r.to = 5; }), "valid"},
      {with([](auto& r) { r.from = 5; r.to = 4; }), "from must not be after to."},
      {with([](auto& r) { r.agentId = repeat("\xc3\xa9", 64); }), "valid"},
      {with([](auto& r) { r.agentId = repeat("\xe2\x82\xac", 43); }), "The agent id is not valid."},
      {with([](auto& r) { r.agentId = "my agent"; }), "valid"},
      {with([](auto& r) { r.agentId = "a\tb"; }), "The agent id is not valid."},
      {with([](auto& r) { r.agentId = "a\x7f"; }), "The agent id is not valid."},
      {with([](auto& r) { r.agentId = ""; }), "The agent id is not valid."},
      {with([](auto& r) { r.projectId = ""; }), "The project id is not valid."},
      {with([](auto& r) { r.kinds = std::vector<EventKind>(32, EventKind::net); }), "valid"},
      {with([](auto& r) { r.kinds = std::vector<EventKind>(33, EventKind::net); }), "kinds may hold at most 32 kinds."},
      {with([](auto& r) { r.host = std::string(253, 'h'); }), "valid"},
      {with([](auto& r) { r.host = std::string(254, 'h'); }), "The host is not valid."},
      {with([](auto& r) { r.host = "a b"; }), "The host is not valid."},
      {with([](auto& r) { r.host = "b\xc3\xbc" "cher.de"; }), "valid"},
      {with([](auto& r) { r.cursor = ""; }), "The cursor is not valid."},
      {with([](auto& r) { r.cursor = std::string(256, 'c'); }), "valid"},
      {with([](auto& r) { r.cursor = std::string(257, 'c'); }), "The cursor is not valid."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(AllEventsRequest, EffectiveKinds) {
  using enum EventKind;
  const auto kinds = [](std::optional<std::vector<EventKind>> k, bool networkOnly) {
    AllEventsRequest r;
    r.kinds = std::move(k);
    r.networkOnly = networkOnly;
    return r.effectiveKinds();
  };
  EXPECT_EQ(kinds(std::nullopt, false), std::nullopt);
  EXPECT_EQ(kinds(std::nullopt, true), (std::vector{blocked, dns, net}));
  EXPECT_EQ(kinds(std::vector{net, user, net}, false), (std::vector{net, user}));
  EXPECT_EQ(kinds(std::vector{net, user, net}, true), (std::vector{net}));
  EXPECT_EQ(kinds(std::vector{user}, true), std::vector<EventKind>{});
  EXPECT_EQ(kinds(std::vector{tool, alert, apply}, false), (std::vector{alert, apply, tool}));
  EXPECT_EQ(kinds(std::vector<EventKind>{}, false), std::vector<EventKind>{});
}

TEST(AllEventsRequest, JSONForm) {
  AllEventsRequest r;
  r.from = 7;
  EXPECT_EQ(encodeJSON(r), R"({"from":7,"limit":200,"networkOnly":false,"totals":false})");
  EXPECT_EQ(decodeFault<AllEventsRequest>(R"({"limit":1,"networkOnly":false})"),
            "keyNotFound | No value associated with key \"totals\".");
  EXPECT_EQ(decodeFault<AllEventsRequest>(R"({"limit":null,"networkOnly":false,"totals":false})"),
            "valueNotFound | limit: Expected Int64 value but found null instead.");
  EXPECT_EQ(decodeFault<AllEventsRequest>(R"({"limit":1,"networkOnly":false,"totals":false,"kinds":["net","http"]})"),
            "dataCorrupted | kinds/1: Cannot initialize EventKind from invalid String value http");
  const auto read = decodeJSON<AllEventsRequest>(R"({"limit":0,"networkOnly":true,"totals":true,"cursor":null,"kinds":null,"x":1})");
  EXPECT_EQ(read.cursor, std::nullopt);
  EXPECT_EQ(read.kinds, std::nullopt);
  EXPECT_EQ(read.limit, 0);  // reading does not validate
  r.kinds = std::vector{EventKind::dns};
  r.host = "example.com";
  r.cursor = "c";
  expectRoundTrip(r);
}

TEST(AgentTotals, WritesOnlyPresentSums) {
  AgentTotals t{"claude", 2, 3, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(writtenKeys(t), (std::vector<std::string>{"agentId", "requests", "runs"}));
  t.costUsd = 0.25;
  t.inputTokens = 10;
  expectRoundTrip(t);
  t.costUsd = std::numeric_limits<double>::infinity();
  EXPECT_THROW(encodeJSON(t), codec::EncodeError);
}

}  // namespace
}  // namespace nimbar::test

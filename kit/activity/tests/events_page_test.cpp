#include "kit/activity/events_page.h"

#include <gtest/gtest.h>

#include <numeric>

#include "kit/activity/all_events_page.h"
#include "kit/activity/tests/decode_support.h"

namespace nimbar::test {
namespace {

TEST(EventsRequest, ViolationsInOrder) {
  const auto with = [](auto change) {
    EventsRequest r;
    change(r);
    return violationText(r.violation());
  };
  std::vector<std::int64_t> ids200(200), ids201(201, -1);
  std::iota(ids200.begin(), ids200.end(), 0);
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {with([](auto&) {}), "valid"},
      {with([](auto& r) { r.limit = 0; }), "limit must be from 1 to 500."},
      {with([](auto& r) { r.limit = 501; }), "limit must be from 1 to 500."},
      {with([](auto& r) { r.limit = 1; }), "valid"},
      {with([](auto& r) { r.limit = 0; r.afterId = -1; }), "limit must be from 1 to 500."},
      {with([](auto& r) { r.afterId = -1; }), "afterId must not be negative."},
      {with([](auto& r) { r.tail = 0; }), "tail must be from 1 to 2000."},
      {with([](auto& r) { r.tail = 2001; }), "tail must be from 1 to 2000."},
      {with([](auto& r) { r.tail = 2000; }), "valid"},
      {with([](auto& r) { r.tail = 1; r.afterId = -1; }), "afterId must not be negative."},
      {with([&](auto& r) { r.refreshIds = ids200; }), "valid"},
      {with([&](auto& r) { r.refreshIds = ids201; }), "refreshIds may hold at most 200 ids."},
      {with([](auto& r) { r.refreshIds = {0}; }), "valid"},
      {with([](auto& r) { r.refreshIds = {3, 1, 3}; }), "refreshIds must be unique and not negative."},
      {with([](auto& r) { r.refreshIds = {-1}; }), "refreshIds must be unique and not negative."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(EventsRequest, JSONForm) {
  EventsRequest r;
  r.runId = "run_x";
  EXPECT_EQ(writtenKeys(r), (std::vector<std::string>{"afterId", "limit", "refreshIds", "runId"}));
  EXPECT_EQ(toJSON(r)["refreshIds"], codec::Json::array());
  EXPECT_EQ(decodeJSON<EventsRequest>(R"({"runId":"run_x","afterId":0,"limit":500,"refreshIds":[],"kinds":null,"tail":null})"), r);
  EXPECT_EQ(decodeFault<EventsRequest>(R"({"runId":"run_x","limit":500,"refreshIds":[]})"),
            "keyNotFound | No value associated with key \"afterId\".");
  EXPECT_EQ(decodeFault<EventsRequest>(R"({"runId":"run_x","afterId":0,"limit":500})"),
            "keyNotFound | No value associated with key \"refreshIds\".");
  EventsRequest empty = r;
  empty.kinds.emplace();
  EXPECT_NE(empty, r);
  empty.tail = 5;
  expectRoundTrip(empty);
}

TEST(EventsPage, JSONFormCarriesState) {
  const auto page = decodeJSON<EventsPage>(R"({"events":[],"refreshed":[],"lastId":7,"hasMore":false,"state":"completed"})");
  EXPECT_EQ(page.lastId, 7);
  EXPECT_EQ(page.state, RunState::completed);
  EXPECT_EQ(decodeFault<EventsPage>(R"({"events":[],"lastId":7,"hasMore":false,"state":"completed"})"),
            "keyNotFound | No value associated with key \"refreshed\".");
  EXPECT_EQ(decodeFault<EventsPage>(R"({"events":[],"refreshed":[],"lastId":7,"hasMore":false,"state":"done"})"),
            "dataCorrupted | state: Cannot initialize RunState from invalid String value done");
  EventsPage full = page;
  full.events.push_back(Event{});
  full.events.back().summary = "x";
  full.refreshed.push_back(full.events.back());
  expectRoundTrip(full);
}

TEST(EventBlobRequest, ViolationsAndNames) {
  const auto check = [](std::int64_t id, std::string name) { return violationText(EventBlobRequest{"run", id, std::move(name)}.violation()); };
  EXPECT_EQ(check(0, ""), "eventId must be 1 or more.");
  EXPECT_EQ(check(1, "requestBody"), "valid");
  EXPECT_EQ(check(1, std::string(32, 'Z')), "valid");
  for (const std::string& name : {std::string(), std::string(33, 'a'), std::string("request_body"), std::string("body2"),
                                 std::string("caf\xc3\xa9"), std::string("a b")})
    EXPECT_EQ(check(1, name), "name must be 1 to 32 letters from A to Z.") << name;
  expectRoundTrip(EventBlobRequest{"run", 4, "responseHeaders"});
}

TEST(EventBlobReply, CutsAtFourMebibytes) {
  const std::string exact(EventBlobRequest::maxBytes, 'x');
  const auto whole = EventBlobReply::of(exact);
  EXPECT_EQ(whole.data.size(), EventBlobRequest::maxBytes);
  EXPECT_FALSE(whole.cut);
  const auto cut = EventBlobReply::of(exact + "y");
  EXPECT_EQ(cut.data.size(), EventBlobRequest::maxBytes);
  EXPECT_TRUE(cut.cut);
  const auto empty = EventBlobReply::of("");
  EXPECT_EQ(encodeJSON(empty), R"({"cut":false,"data":""})");
  EXPECT_EQ(encodeJSON(EventBlobReply::of("hi")), R"({"cut":false,"data":"aGk="})");
  expectRoundTrip(EventBlobReply::of(std::string_view("\x00\xff", 2)));
  EXPECT_EQ(decodeFault<EventBlobReply>(R"({"cut":false,"data":"aGk"})"), "dataCorrupted | data: Encountered Data is not valid Base64.");
  EXPECT_EQ(decodeFault<EventBlobReply>(R"({"data":"aGk="})"), "keyNotFound | No value associated with key \"cut\".");
}

TEST(AllEventsPage, JSONForm) {
  const auto page = decodeJSON<AllEventsPage>(R"({"items":[]})");
  EXPECT_EQ(page, AllEventsPage{});
  EXPECT_EQ(decodeFault<AllEventsPage>(R"({"nextCursor":"c"})"), "keyNotFound | No value associated with key \"items\".");
  AllEventsItem item{Event{}, "claude", "proj", std::nullopt};
  EXPECT_EQ(writtenKeys(item), (std::vector<std::string>{"agentId", "event", "projectId"}));
  EXPECT_EQ(decodeFault<AllEventsItem>(R"({"event":{},"agentId":"a","projectId":"p"})"),
            "keyNotFound | event: No value associated with key \"id\".");
  AllEventsPage full{{item, item}, "next", std::vector<AgentTotals>{{"claude", 1, 2, 3, 4, 0.5}}};
  full.items[1].title = "Title";
  expectRoundTrip(full);
}

}  // namespace
}  // namespace nimbar::test

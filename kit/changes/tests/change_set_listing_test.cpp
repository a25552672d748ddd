#include "kit/changes/change_set_listing.h"

#include <gtest/gtest.h>

#include "kit/activity/tests/decode_support.h"
#include "kit/changes/apply_messages.h"
#include "kit/foundation/error_json.h"

namespace nimbar::test {
namespace {

constexpr std::string_view kRun = "run_01HZY8Z3V6Q2W4E5R6T7Y8X9K0";

ChangeSetSummary summary() {
  ChangeSetSummary s;
  s.changeSet.id = "cs";
  s.changeSet.runId = RunID::fromRawValue(kRun).value();
  s.total = 3;
  return s;
}

Change changeAt(std::string path) {
  Change c;
  c.changesetId = "cs";
  c.path = std::move(path);
  return c;
}

TEST(ChangeRow, MadeFromChangeAndFirstSeen) {
  const ChangeRow plain(changeAt("a\tb"), std::nullopt);
  EXPECT_EQ(plain.displayPath, "a\\u{9}b");
  EXPECT_EQ(writtenKeys(plain), (std::vector<std::string>{"change", "displayPath"}));

  Change renamed = changeAt("new\\x");
  renamed.kind = ChangeKind::renamed;
  renamed.oldPath = "old\xe2\x80\x8e";
  const ChangeRow row(renamed, ChangeFirstSeen{10, std::nullopt});
  EXPECT_EQ(row.displayPath, "new\\\\x");
  EXPECT_EQ(row.displayOldPath, "old\\u{200E}");
  EXPECT_EQ(row.firstSeenAt, 10);
  EXPECT_EQ(row.firstSeenTurn, std::nullopt);
  auto other = row;
  other.firstSeenTurn = 1;
  EXPECT_NE(row, other);
  expectRoundTrip(row);
  // A row read from JSON keeps the display forms it carries.
  auto read = decodeJSON<ChangeRow>(R"({"change":{"changesetId":"cs","path":"a","kind":"added","flags":[],"decision":"pending"},"displayPath":"shown"})");
  EXPECT_EQ(read.displayPath, "shown");
}

TEST(ChangeSetRequest, LimitsAndJSON) {
  EXPECT_EQ(ChangeSetRequest{}.limit, 1000);
  EXPECT_EQ(decodeFault<ChangeSetRequest>(R"({"runId":"r","changeSetId":"c"})"), "keyNotFound | No value associated with key \"limit\".");
  for (std::int64_t ok : {1, 5000}) EXPECT_EQ((ChangeSetRequest{"r", "c", std::nullopt, ok}.limitViolation()), std::nullopt);
  for (std::int64_t bad : {0, 5001}) {
    const auto v = ChangeSetRequest{"r", "c", std::nullopt, bad}.limitViolation();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->message(), "A page holds 1 to 5000 changes.");
    EXPECT_EQ(v->code(), NimbarError::Code::invalidState);
  }
  expectRoundTrip(ChangeSetRequest{"r", "c", "a/b", 10});
  expectRoundTrip(ChangeSetRef{"r", "c"});
}

TEST(ChangeSetSummary, JSONForm) {
  const auto s = summary();
  EXPECT_EQ(toJSON(s)["interrupted"], codec::Json::array());
  EXPECT_EQ(writtenKeys(s), (std::vector<std::string>{"changeSet", "interrupted", "total"}));
  std::string noInterrupted = encodeJSON(s);
  noInterrupted.replace(noInterrupted.find(R"("interrupted":[],)"), 17, "");
  EXPECT_EQ(decodeFault<ChangeSetSummary>(noInterrupted), "keyNotFound | No value associated with key \"interrupted\".");
  auto live = s;
  live.warning = std::string(ChangeSetWarning::incomplete);
  live.interrupted = {InterruptedApply{"a1"}};
  live.applicableLive = false;
  live.liveTurn = 4;
  live.undoableApplyId = "a0";
  expectRoundTrip(live);
}

TEST(ChangeSetPage, PagesByPathWithCursor) {
  const std::vector<Change> three{changeAt("a"), changeAt("b"), changeAt("c")};
  const std::map<std::string, ChangeFirstSeen> seen{{"b", ChangeFirstSeen{5, 2}}};
  const auto exact = ChangeSetPage::of(summary(), three, 3, seen);
  EXPECT_EQ(exact.rows.size(), 3u);
  EXPECT_EQ(exact.nextAfter, std::nullopt);
  EXPECT_EQ(exact.rows[1].firstSeenTurn, 2);
  EXPECT_EQ(exact.rows[0].firstSeenAt, std::nullopt);

  const auto first = ChangeSetPage::of(summary(), three, 2, std::nullopt);
  ASSERT_EQ(first.rows.size(), 2u);
  EXPECT_EQ(first.nextAfter, "b");
  const auto rest = ChangeSetPage::of(summary(), std::span(three).subspan(2), 2, std::nullopt);
  EXPECT_EQ(rest.rows.size(), 1u);
  EXPECT_EQ(rest.nextAfter, std::nullopt);
  expectRoundTrip(first);
}

TEST(ApplyMessages, RequestJSON) {
  const auto r = decodeJSON<ApplyChangesRequest>(R"({"runId":"r","changeSetId":"c","selections":["a","b"],"resolutions":{},"liveTurn":null})");
  EXPECT_TRUE(r.resolutions.empty());
  EXPECT_EQ(r.liveTurn, std::nullopt);
  EXPECT_EQ(decodeFault<ApplyChangesRequest>(R"({"runId":"r","changeSetId":"c","selections":["a"]})"),
            "keyNotFound | No value associated with key \"resolutions\".");
  EXPECT_EQ(decodeFault<ApplyChangesRequest>(R"({"runId":"r","changeSetId":"c","selections":["a"],"resolutions":{"a":"KeepMine"}})"),
            "dataCorrupted | resolutions/a: Cannot initialize ChangeResolution from invalid String value KeepMine");
  EXPECT_EQ(decodeFault<ApplyChangesRequest>(R"({"runId":"r","changeSetId":"c","selections":["a"],"resolutions":{},"liveTurn":1.5})"),
            "dataCorrupted | liveTurn: Parsed JSON number <1.5> does not fit in Int64.");
  ApplyChangesRequest a{"r", "c", {"a", "b"}, {}, std::nullopt}, b{"r", "c", {"b", "a"}, {}, std::nullopt};
  EXPECT_NE(a, b);
  a.resolutions = {{"a", ChangeResolution::keepBoth}, {"b", ChangeResolution::keepMine}};
  b.selections = a.selections;
  b.resolutions.emplace("b", ChangeResolution::keepMine);
  b.resolutions.emplace("a", ChangeResolution::keepBoth);
  EXPECT_EQ(a, b);
  a.liveTurn = 3;
  expectRoundTrip(a);
  const auto all = enumCases<ChangeResolution>();
  EXPECT_EQ(std::vector(all.begin(), all.end()),
            (std::vector{ChangeResolution::keepMine, ChangeResolution::takeAgents, ChangeResolution::keepBoth}));
}

TEST(ApplyMessages, ResultJSON) {
  const ApplyRowResult bare{"a", std::nullopt, std::nullopt, ApplyRowOutcome::conflict, std::nullopt, std::nullopt};
  EXPECT_EQ(writtenKeys(bare), (std::vector<std::string>{"outcome", "path"}));
  ApplyResult result{"id", ApplyResultStatus::applied, std::nullopt, {bare}, {}, false, std::nullopt};
  EXPECT_EQ(writtenKeys(result), (std::vector<std::string>{"applyId", "kept", "rows", "status", "undoPending"}));
  expectRoundTrip(result);
  std::string noKept = encodeJSON(result);
  noKept.replace(noKept.find(R"("kept":[],)"), 10, "");
  EXPECT_EQ(decodeFault<ApplyResult>(noKept), "keyNotFound | No value associated with key \"kept\".");

  result.status = ApplyResultStatus::rolledBack;
  result.error = NimbarError(NimbarError::Code::conflict, "The file changed.");
  result.rows.push_back({"b", "a", "b 2", ApplyRowOutcome::applied, ChangeDecision::applied, std::nullopt});
  result.kept = {KeptFile{"b", "it changed after it was written"}};
  result.undoPending = true;
  result.changeSet = summary();
  expectRoundTrip(result);
  EXPECT_EQ(toJSON(result)["error"].dump(), R"({"code":"conflict","message":"The file changed."})");
  EXPECT_EQ(toJSON(result)["rows"][1]["decision"], "applied");
}

}  // namespace
}  // namespace nimbar::test

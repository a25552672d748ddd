#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/codec/record.h"
#include "kit/guidance/advice_record.h"

namespace nimbar {
namespace {

constexpr const char* kRun = "run_01J00000000000000000000000";

std::vector<std::string> keysOf(const codec::Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(AdviceRecord, EmptyOptionalsAreLeftOutAndSignalsKept) {
  const auto r = AdviceRecord::shown(kRun, {SuggestionID::lowCacheReuse, {}, std::nullopt}, 1700000000123456);
  EXPECT_EQ(encodeJSON(r), std::string(R"({"domain":"context","provider":"rules","runId":")") + kRun +
                               R"(","shownAt":1700000000123456,"signals":[],"suggestionId":"lowCacheReuse"})");
  EXPECT_EQ(decodeJSON<AdviceRecord>(encodeJSON(r)), r);
}

TEST(AdviceRecord, FullRecordRoundTripsWithSortedKeys) {
  const AdviceRecord r{.runId = kRun,
                       .suggestionId = SuggestionID::compactsOften,
                       .domain = AdviceDomain::context,
                       .provider = AdviceProvider::localModel,
                       .signals = {{AdviceSignalName::compactions, 3}, {AdviceSignalName::appliedSize, 200000}},
                       .action = AdviceRecordAction::setModel,
                       .candidate = 200000,
                       .candidateModel = "opus",
                       .choice = AdviceResult::undone,
                       .shownAt = -5,
                       .choiceAt = 7,
                       .outcome = AdviceOutcome{RunState::failed, 150000, 0}};
  const auto text = encodeJSON(r);
  EXPECT_EQ(keysOf(codec::Json::parse(text)),
            (std::vector<std::string>{"action", "candidate", "candidateModel", "choice", "choiceAt", "domain", "outcome",
                                      "provider", "runId", "shownAt", "signals", "suggestionId"}));
  EXPECT_EQ(decodeJSON<AdviceRecord>(text), r);
  AdviceRecord other = r;
  other.candidateModel = "sonnet";
  EXPECT_NE(other, r);
}

TEST(AdviceRecord, ReadingRules) {
  const std::string base = std::string(R"({"runId":")") + kRun + R"(","suggestionId":"compactsOften","domain":"model",)"
                           R"("provider":"rules","signals":[],"shownAt":1)";
  auto with = [&](const std::string& more) { return base + more + "}"; };
  // Absent or null optionals read as empty; unknown keys are dropped; domain is not checked.
  for (const auto& text : {with(""), with(R"(,"choice":null,"action":null,"outcome":null,"extra":[1])")}) {
    const auto r = decodeJSON<AdviceRecord>(text);
    EXPECT_FALSE(r.choice || r.action || r.outcome);
    EXPECT_EQ(r.domain, AdviceDomain::model);
    EXPECT_EQ(decodeJSON<AdviceRecord>(encodeJSON(r)), r);
  }
  EXPECT_EQ(decodeJSON<AdviceRecord>(with(R"(,"action":"setModel")")).action, AdviceRecordAction::setModel);
  EXPECT_EQ(decodeJSON<AdviceRecord>(with(R"(,"action":"setModel","candidateModel":"opus")")).candidateModel, "opus");

  const std::string refused[] = {
      with(R"(,"action":"SetContextSize")"),
      with(R"(,"action":"resize")"),
      with(R"(,"choice":"Accepted")"),
      with(R"(,"candidate":"200000")"),
      with(R"(,"choiceAt":9223372036854775808)"),
      with(R"(,"outcome":{"compactions":1})"),
      with(R"(,"outcome":{"endState":"running","compactions":null})"),
      with(R"(,"signals":[{"name":"requests"}])"),
      R"({"suggestionId":"compactsOften","domain":"model","provider":"rules","signals":[],"shownAt":1})",
      std::string(R"({"runId":")") + kRun + R"(","suggestionId":"compactsOften","domain":"model","provider":"rules","signals":[],"shownAt":null})",
      std::string(R"({"runId":")") + kRun + R"(","suggestionId":"compactsOften","domain":"model","provider":"rules","shownAt":1})",
      std::string(R"({"runId":")") + kRun + R"(","suggestionId":"compactsOften","domain":"model","provider":"localModel","signals":[],"shownAt":1})",
  };
  for (const auto& text : refused) EXPECT_THROW(decodeJSON<AdviceRecord>(text), codec::DecodeError) << text;
}

TEST(AdviceRecord, ShownSuggestionCarriesItsAction) {
  const std::vector<AdviceSignal> signals = {{AdviceSignalName::compactions, 3}, {AdviceSignalName::turnSpan, 11}};
  const struct {
    SuggestionID id;
    std::optional<ContextAdviceAction> action;
    std::optional<AdviceRecordAction> wantAction;
    std::optional<std::int64_t> wantCandidate;
  } cases[] = {
      {SuggestionID::compactsOften, ContextAdviceAction::setContextSize(200000), AdviceRecordAction::setContextSize, 200000},
      {SuggestionID::passedWarnMark, ContextAdviceAction::compactNow(), AdviceRecordAction::compactNow, std::nullopt},
      {SuggestionID::fixedOverhead, std::nullopt, std::nullopt, std::nullopt},
      {SuggestionID::modelAtStart, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = AdviceRecord::shown(kRun, {c.id, signals, c.action}, 42);
    EXPECT_EQ(r.action, c.wantAction);
    EXPECT_EQ(r.candidate, c.wantCandidate);
    EXPECT_EQ(r.domain, domain(c.id));
    EXPECT_EQ(r.signals, signals);
    EXPECT_EQ(r.provider, AdviceProvider::rules);
    EXPECT_EQ(r.shownAt, 42);
    EXPECT_FALSE(r.choice || r.choiceAt || r.outcome || r.candidateModel);
  }
}

TEST(AdviceOutcome, JSONForm) {
  EXPECT_EQ(encodeJSON(AdviceOutcome{RunState::completed, std::nullopt, 0}), R"({"compactions":0,"endState":"completed"})");
  const AdviceOutcome full{RunState::interrupted, 90000, 2};
  EXPECT_EQ(encodeJSON(full), R"({"compactions":2,"endState":"interrupted","peakContextTokens":90000})");
  EXPECT_EQ(decodeJSON<AdviceOutcome>(encodeJSON(full)), full);
  EXPECT_THROW(decodeJSON<AdviceOutcome>(R"({"endState":"Completed","compactions":0})"), codec::DecodeError);
}

}  // namespace
}  // namespace nimbar

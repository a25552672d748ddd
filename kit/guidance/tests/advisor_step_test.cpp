#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/guidance/advisor_step.h"

namespace nimbar {
namespace {

AdvisorStep contextStep() {
  return AdvisorStep{.domain = AdviceDomain::context, .suggestionId = SuggestionID::toolOutputFills, .result = AdviceResult::shown};
}

AdvisorStep modelStep() {
  return AdvisorStep{.domain = AdviceDomain::model,
                     .provider = AdviceProvider::localModel,
                     .modelVersion = "-1.2_b",
                     .inputBytes = 812,
                     .durationMs = 40,
                     .suggestionId = SuggestionID::modelAtStart,
                     .result = AdviceResult::applied,
                     .model = "claude-sonnet-4[1m]",
                     .reason = ModelPickReason::chosenFromPrompt};
}

RunID runId() { return *RunID::fromRawValue("run_01J00000000000000000000000"); }

TEST(AdvisorStep, SummaryNamesSuggestionAndResult) {
  EXPECT_EQ(contextStep().summary(), "Advice toolOutputFills shown");
  EXPECT_EQ(modelStep().summary(), "Advice modelAtStart applied");
}

TEST(AdvisorStep, ViolationsInRuleOrder) {
  const std::string otherDomain = "the suggestion is of another domain";
  const std::string range = "a number is out of range";
  const std::string noModel = "a model step names no valid model or no reason";
  const std::string onlyModel = "only a model step names a model";
  const std::string version = "the model version is not in the allowed form";
  const std::string rulesVersion = "rules have no model version";
  const struct {
    std::function<void(AdvisorStep&)> change;
    bool fromModel;
    std::optional<std::string> want;
  } cases[] = {
      {[](AdvisorStep&) {}, false, std::nullopt},
      {[](AdvisorStep&) {}, true, std::nullopt},
      {[](AdvisorStep& s) { s.suggestionId = SuggestionID::modelAtStart; s.inputBytes = -1; }, false, otherDomain},
      {[](AdvisorStep& s) { s.domain = AdviceDomain::memory; }, false, otherDomain},
      {[](AdvisorStep& s) { s.durationMs = -1; }, false, range},
      {[](AdvisorStep& s) { s.inputBytes = -1; s.model.reset(); }, true, range},
      {[](AdvisorStep& s) { s.model.reset(); }, true, noModel},
      {[](AdvisorStep& s) { s.model = ""; }, true, noModel},
      {[](AdvisorStep& s) { s.model = "-opus"; }, true, noModel},
      {[](AdvisorStep& s) { s.model = std::string(65, 'a'); }, true, noModel},
      {[](AdvisorStep& s) { s.model = "claude opus"; }, true, noModel},
      {[](AdvisorStep& s) { s.model = "claude:opus"; }, true, noModel},
      {[](AdvisorStep& s) { s.model = "claude/opus"; }, true, noModel},
      {[](AdvisorStep& s) { s.model = std::string(63, 'a') + "]"; }, true, std::nullopt},
      {[](AdvisorStep& s) { s.reason.reset(); }, true, noModel},
      {[](AdvisorStep& s) { s.reason = ModelPickReason::firstListed; }, false, onlyModel},
      {[](AdvisorStep& s) { s.model = "opus"; }, false, onlyModel},
      {[](AdvisorStep& s) { s.modelVersion.reset(); }, true, version},
      {[](AdvisorStep& s) { s.modelVersion = ""; }, true, version},
      {[](AdvisorStep& s) { s.modelVersion = std::string(65, '1'); }, true, version},
      {[](AdvisorStep& s) { s.modelVersion = "1 2"; }, true, version},
      {[](AdvisorStep& s) { s.modelVersion = "v[1]"; }, true, version},
      {[](AdvisorStep& s) { s.modelVersion = std::string(64, '1'); }, true, std::nullopt},
      {[](AdvisorStep& s) { s.modelVersion = "1.0"; }, false, rulesVersion},
      {[](AdvisorStep& s) { s.provider = AdviceProvider::rules; }, true, rulesVersion},
  };
  int i = 0;
  for (const auto& c : cases) {
    AdvisorStep s = c.fromModel ? modelStep() : contextStep();
    c.change(s);
    EXPECT_EQ(s.violation(), c.want) << "case " << i;
    EXPECT_EQ(s.event(runId(), 1).has_value(), !c.want.has_value()) << "case " << i;
    ++i;
  }
}

TEST(AdvisorStep, EventCarriesTheStepAndReadsBack) {
  const auto e = *contextStep().event(runId(), 1700000000000000);
  EXPECT_EQ(e.runId, runId());
  EXPECT_EQ(e.id, 0);
  EXPECT_EQ(e.ts, 1700000000000000);
  EXPECT_EQ(e.kind, EventKind::advisor);
  EXPECT_EQ(e.source, EventSource::hostVM);
  EXPECT_EQ(e.trust, Trust::host);
  EXPECT_EQ(e.status, EventStatus::ok);
  EXPECT_EQ(e.summary, "Advice toolOutputFills shown");
  EXPECT_FALSE(e.endTs || e.parentId || e.toolUseId || e.blobs || e.prevHash || e.hash);
  EXPECT_EQ(encodeJSON(*e.attrs),
            R"({"domain":"context","durationMs":0,"inputBytes":0,"provider":"rules","result":"shown","suggestionId":"toolOutputFills"})");
  EXPECT_EQ(AdvisorStep::fromEvent(e), contextStep());

  const auto m = *modelStep().event(runId(), 5);
  EXPECT_EQ(encodeJSON(*m.attrs),
            R"({"domain":"model","durationMs":40,"inputBytes":812,"model":"claude-sonnet-4[1m]","modelVersion":"-1.2_b",)"
            R"("provider":"local-model","reason":"chosenFromPrompt","result":"applied","suggestionId":"modelAtStart"})");
  EXPECT_EQ(AdvisorStep::fromEvent(m), modelStep());
}

TEST(AdvisorStep, FromEventRefusesAnythingButAWellFormedAdvisorEvent) {
  const Event good = *modelStep().event(runId(), 5);
  auto withAttr = [&](std::string key, RecordJSON value) {
    Event e = good;
    auto object = *e.attrs->asObject();
    object[key] = std::move(value);
    e.attrs = RecordJSON(std::move(object));
    return e;
  };
  auto without = [&](std::string key) {
    Event e = good;
    auto object = *e.attrs->asObject();
    object.erase(key);
    e.attrs = RecordJSON(std::move(object));
    return e;
  };
  auto changed = [&](std::function<void(Event&)> f) {
    Event e = good;
    f(e);
    return e;
  };
  const std::vector<Event> refused = {
      changed([](Event& e) { e.status = EventStatus::error; }),
      changed([](Event& e) { e.trust = Trust::agent; }),
      changed([](Event& e) { e.source = EventSource::hostGateway; }),
      changed([](Event& e) { e.kind = EventKind::context; }),
      changed([](Event& e) { e.blobs = RecordJSON(RecordJSON::Object{}); }),
      changed([](Event& e) { e.toolUseId = "t"; }),
      changed([](Event& e) { e.parentId = 3; }),
      changed([](Event& e) { e.attrs.reset(); }),
      changed([](Event& e) { e.attrs = RecordJSON(RecordJSON::Array{}); }),
      changed([](Event& e) { e.summary += " "; }),
      withAttr("extra", RecordJSON(std::int64_t{1})),
      withAttr("inputBytes", RecordJSON("812")),
      withAttr("durationMs", RecordJSON(40.0)),
      withAttr("model", RecordJSON(nullptr)),
      withAttr("modelVersion", RecordJSON(std::int64_t{1})),
      withAttr("reason", RecordJSON("guessed")),
      withAttr("domain", RecordJSON("Model")),
      withAttr("provider", RecordJSON("localModel")),
      withAttr("result", RecordJSON("fellback")),
      withAttr("inputBytes", RecordJSON(std::int64_t{-1})),
      without("durationMs"),
      without("reason"),
      without("suggestionId"),
  };
  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_FALSE(AdvisorStep::fromEvent(refused[i])) << "case " << i;

  const std::vector<Event> accepted = {
      changed([](Event& e) { e.id = 99; e.ts = 1; e.endTs = 2; }),
      changed([](Event& e) { e.prevHash = "a"; e.hash = "b"; }),
      changed([](Event& e) { e.runId = *RunID::fromRawValue("run_01J00000000000000000000001"); }),
  };
  for (const auto& e : accepted) EXPECT_EQ(AdvisorStep::fromEvent(e), modelStep());
}

ContextSuggestion suggestion(SuggestionID id, std::vector<AdviceSignal> signals = {}) { return {id, std::move(signals), {}}; }

TEST(AdviceRanking, PromptListsSuggestionsUnderTheInstruction) {
  EXPECT_EQ(AdviceRanking::instruction.size(), 231u);
  EXPECT_EQ(AdviceRanking::prompt({}), std::string(AdviceRanking::instruction));
  const auto text = AdviceRanking::prompt(
      {suggestion(SuggestionID::compactsOften, {{AdviceSignalName::compactions, 3}, {AdviceSignalName::turnSpan, 2}}),
       suggestion(SuggestionID::lowCacheReuse), suggestion(SuggestionID::passedWarnMark, {{AdviceSignalName::usedTokens, -4}})});
  EXPECT_EQ(text, std::string(AdviceRanking::instruction) +
                      "\n- compactsOften: compactions=3, turnSpan=2\n- lowCacheReuse\n- passedWarnMark: usedTokens=-4");
  for (const auto act : {SuggestionID::passedActMark, SuggestionID::modelAtStart})
    EXPECT_FALSE(AdviceRanking::prompt({suggestion(SuggestionID::lowCacheReuse), suggestion(act)}));
}

TEST(AdviceRanking, PromptOfMoreThanTwoThousandBytesIsRefusedNotCut) {
  // 231 + 101 lines "\n- lowCacheReuse" (16 bytes) + 9 lines "\n- neverNearLimit" (17 bytes) = 2000.
  std::vector<ContextSuggestion> list(101, suggestion(SuggestionID::lowCacheReuse));
  list.insert(list.end(), 9, suggestion(SuggestionID::neverNearLimit));
  const auto exact = AdviceRanking::prompt(list);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 2000u);
  list.front() = suggestion(SuggestionID::neverNearLimit);
  EXPECT_FALSE(AdviceRanking::prompt(list));
}

TEST(AdviceRanking, PickReadsAnOfferedIdOnly) {
  const std::vector<SuggestionID> offered = {SuggestionID::fixedOverhead, SuggestionID::lowCacheReuse, SuggestionID::passedActMark};
  const struct {
    const char* answer;
    std::optional<SuggestionID> want;
  } cases[] = {
      {"  lowCacheReuse \n", SuggestionID::lowCacheReuse},
      {"\t\u00a0fixedOverhead\u2028", SuggestionID::fixedOverhead},
      {"lowcachereuse", std::nullopt},
      {"lowCacheReuse.", std::nullopt},
      {"low CacheReuse", std::nullopt},
      {"compactsOften", std::nullopt},
      {"none", std::nullopt},
      {"passedActMark", std::nullopt},
      {"", std::nullopt},
      {"lowCacheReuse\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AdviceRanking::pick(c.answer, offered), c.want) << c.answer;
}

TEST(AdviceRanking, OrderMovesTheFirstToTheHead) {
  using S = SuggestionID;
  const std::vector<S> abc = {S::fixedOverhead, S::compactsOften, S::lowCacheReuse};
  EXPECT_EQ(AdviceRanking::order(abc, S::lowCacheReuse), (std::vector<S>{S::lowCacheReuse, S::fixedOverhead, S::compactsOften}));
  EXPECT_EQ(AdviceRanking::order(abc, S::neverNearLimit), abc);
  EXPECT_EQ(AdviceRanking::order(abc, std::nullopt), abc);
  EXPECT_EQ(AdviceRanking::order({S::lowCacheReuse, S::fixedOverhead, S::lowCacheReuse}, S::lowCacheReuse),
            (std::vector<S>{S::lowCacheReuse, S::fixedOverhead}));
}

TEST(ModelPickReason, RawTexts) {
  EXPECT_EQ(enumCases<ModelPickReason>().size(), 8u);
  EXPECT_EQ(enumFrom<ModelPickReason>("keptFromResumedRun"), ModelPickReason::keptFromResumedRun);
  EXPECT_FALSE(enumFrom<ModelPickReason>("KeptFromHistory"));
  EXPECT_EQ(encodeJSON(ModelPickReason::designTask), R"("designTask")");
  EXPECT_THROW(decodeJSON<ModelPickReason>(R"("steppedup")"), codec::DecodeError);
}

}  // namespace
}  // namespace nimbar

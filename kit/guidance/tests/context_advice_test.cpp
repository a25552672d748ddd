#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kit/guidance/context_advice.h"

namespace nimbar {
namespace {

namespace CA = ContextAdvice;
using N = AdviceSignalName;
using Attrs = RecordJSON::Object;

Event contextEvent(std::int64_t id, Attrs attrs) {
  Event e;
  e.id = id;
  e.kind = EventKind::context;
  e.attrs = RecordJSON(std::move(attrs));
  return e;
}

Event userEvent(std::int64_t id, std::optional<RecordJSON> side = std::nullopt) {
  Event e;
  e.id = id;
  e.kind = EventKind::user;
  if (side) e.attrs = RecordJSON(Attrs{{"side", *side}});
  return e;
}

// A complete byte breakdown with the given fixed part and tool results, the rest in "otherBytes".
Attrs breakdown(std::int64_t fixed, std::int64_t toolResults, std::int64_t total) {
  return {{"systemPromptBytes", fixed}, {"toolDefsBytes", 0},      {"mcpToolDefsBytes", 0},
          {"userTextBytes", 0},         {"agentTextBytes", 0},     {"toolCallsBytes", 0},
          {"toolResultsBytes", toolResults}, {"remindersBytes", 0}, {"otherBytes", total - fixed - toolResults}};
}

Event tokens(std::int64_t id, std::int64_t contextTokens, Attrs extra = {}) {
  extra.emplace("contextTokens", contextTokens);
  return contextEvent(id, std::move(extra));
}

ContextAdviceSettings settingsWith(std::optional<std::int64_t> compactAt, std::optional<ContextSizeRange> range = std::nullopt,
                                   bool ended = false) {
  return ContextAdviceSettings{.size = std::nullopt, .compactAt = compactAt, .level = AdviceLevel::suggest,
                               .sizeRange = range, .runEnded = ended};
}

std::optional<ContextSuggestion> find(const std::vector<ContextSuggestion>& all, SuggestionID id) {
  for (const auto& s : all)
    if (s.id == id) return s;
  return std::nullopt;
}

TEST(ContextAdviceRequests, ReadsNumbersOnlyFromIntegersAndClampsThem) {
  const struct {
    RecordJSON value;
    std::optional<std::int64_t> want;
  } cases[] = {
      {RecordJSON(std::int64_t{120000}), 120000},
      {RecordJSON(std::int64_t{-5}), 0},
      {RecordJSON(std::int64_t{1} << 41), std::int64_t{1} << 40},
      {RecordJSON("120000"), std::nullopt},
      {RecordJSON(1.5), std::nullopt},
      {RecordJSON(true), std::nullopt},
      {RecordJSON(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = CA::requests({contextEvent(1, {{"contextTokens", c.value}, {"inputTokens", c.value}})});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].contextTokens, c.want);
    EXPECT_EQ(r[0].inputTokens, c.want.value_or(0));
  }
}

TEST(ContextAdviceRequests, OnlyContextEventsWithAnObjectMakeRequests) {
  Event list = contextEvent(1, {});
  list.attrs = RecordJSON(RecordJSON::Array{RecordJSON(std::int64_t{1})});
  Event bare = contextEvent(2, {});
  bare.attrs.reset();
  Event other = contextEvent(3, {{"contextTokens", 5}});
  other.kind = EventKind::assistant;
  EXPECT_TRUE(CA::requests({list, bare, other}).empty());
  EXPECT_EQ(CA::requests({contextEvent(4, {})}).size(), 1u);
}

TEST(ContextAdviceRequests, ByteBreakdownIsAllOrNothing) {
  auto full = breakdown(300, 200, 1000);
  const auto r = CA::requests({contextEvent(1, full)});
  EXPECT_EQ(r[0].fixedBytes, 300);
  EXPECT_EQ(r[0].toolResultsBytes, 200);
  EXPECT_EQ(r[0].totalBytes, 1000);

  auto noOther = full;
  noOther.erase("otherBytes");
  EXPECT_EQ(CA::requests({contextEvent(1, noOther)})[0].totalBytes, 500);

  auto noReminders = full;
  noReminders.erase("remindersBytes");
  const auto partial = CA::requests({contextEvent(1, noReminders)})[0];
  EXPECT_FALSE(partial.fixedBytes);
  EXPECT_FALSE(partial.toolResultsBytes);
  EXPECT_FALSE(partial.totalBytes);
}

TEST(ContextAdviceRequests, TurnsSortingAndMainLine) {
  // Given out of order; sorted by id. Side prompts ("side" 1 or "1") do not count a turn; true does.
  const std::vector<Event> events = {
      contextEvent(9, {{"requestClass", "subagent"}}),
      userEvent(2),
      contextEvent(3, {}),
      userEvent(4, RecordJSON(std::int64_t{1})),
      userEvent(5, RecordJSON("1")),
      contextEvent(6, {{"side", 1}}),
      userEvent(7, RecordJSON(true)),
      contextEvent(8, {{"requestClass", "compaction"}}),
      contextEvent(1, {{"requestClass", "nonsense"}}),
      contextEvent(10, {{"requestClass", "main"}, {"side", "1"}}),
  };
  const auto r = CA::requests(events);
  ASSERT_EQ(r.size(), 6u);
  const std::int64_t wantIds[] = {1, 3, 6, 8, 9, 10};
  const std::int64_t wantTurns[] = {0, 1, 1, 2, 2, 2};
  const bool wantMain[] = {true, true, false, false, false, false};
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].event.id, wantIds[i]) << i;
    EXPECT_EQ(r[i].turn, wantTurns[i]) << i;
    EXPECT_EQ(r[i].main, wantMain[i]) << i;
    EXPECT_EQ(r[i].compactionClass, wantIds[i] == 8) << i;
  }
}

TEST(ContextAdvice, LevelOffGivesNothingAndSuggestEqualsApply) {
  std::vector<Event> events;
  for (std::int64_t i = 1; i <= 12; ++i) {
    auto attrs = breakdown(900, 80, 1000);
    attrs.emplace("inputTokens", 1000);
    events.push_back(tokens(i, 95000, attrs));
  }
  auto s = settingsWith(100000, ContextSizeRange{50000, 400000}, true);
  const auto suggested = CA::suggestions(events, s);
  EXPECT_GE(suggested.size(), 3u);
  s.level = AdviceLevel::apply;
  EXPECT_EQ(CA::suggestions(events, s), suggested);
  s.level = AdviceLevel::off;
  EXPECT_TRUE(CA::suggestions(events, s).empty());
  EXPECT_FALSE(CA::applyCandidate(events, s));
}

TEST(ContextAdviceRules, FixedOverheadNeedsFiveHeavyRequests) {
  const struct {
    std::vector<std::int64_t> percents;
    std::optional<std::int64_t> want;
  } cases[] = {
      {{60, 55, 41, 80, 90}, 41},
      {{10, 60, 55, 41, 80, 90}, 41},  // only the last five count
      {{60, 55, 40, 80, 90}, std::nullopt},
      {{55, 41, 80, 90}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Event> events;
    std::int64_t id = 1;
    for (const auto p : c.percents) {
      events.push_back(contextEvent(id++, breakdown(p * 10, 0, 1000)));
      events.push_back(contextEvent(id++, breakdown(0, 0, 0)));  // no bytes: not counted
    }
    const auto s = find(CA::suggestions(events, settingsWith(std::nullopt)), SuggestionID::fixedOverhead);
    ASSERT_EQ(s.has_value(), c.want.has_value());
    if (s) {
      EXPECT_EQ(s->signals, (std::vector<AdviceSignal>{{N::fixedPercent, *c.want}, {N::requests, 5}}));
      EXPECT_FALSE(s->action);
    }
  }
}

// Main requests at the given turns, each a compaction by class; filler user prompts in between.
std::vector<Event> compactionsAtTurns(const std::vector<std::int64_t>& turns) {
  std::vector<Event> events;
  std::int64_t id = 1;
  std::int64_t turn = 0;
  for (const auto t : turns) {
    while (turn < t) {
      events.push_back(userEvent(id++));
      ++turn;
    }
    events.push_back(contextEvent(id++, {{"requestClass", "compaction"}}));
  }
  return events;
}

TEST(ContextAdviceRules, CompactsOftenNeedsTwoCloseCompactions) {
  EXPECT_FALSE(find(CA::suggestions(compactionsAtTurns({3, 30}), settingsWith(std::nullopt)), SuggestionID::compactsOften));
  const auto s = find(CA::suggestions(compactionsAtTurns({3, 30, 41}), settingsWith(std::nullopt)), SuggestionID::compactsOften);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signals, (std::vector<AdviceSignal>{{N::compactions, 3}, {N::turnSpan, 11}}));
  EXPECT_FALSE(s->action);
  EXPECT_TRUE(find(CA::suggestions(compactionsAtTurns({5, 25}), settingsWith(std::nullopt)), SuggestionID::compactsOften));
}

TEST(ContextAdviceRules, CompactsOftenProposesDoubleSizeWithinRange) {
  const auto events = compactionsAtTurns({3, 30, 41});
  const std::int64_t big = std::numeric_limits<std::int64_t>::max() / 2 + 1;
  const struct {
    std::optional<std::int64_t> compactAt;
    std::optional<ContextSizeRange> range;
    std::optional<std::int64_t> wantSize;
  } cases[] = {
      {100000, ContextSizeRange{50000, 400000}, 200000},
      {100000, ContextSizeRange{50000, 150000}, 150000},
      {100000, ContextSizeRange{50000, 100000}, std::nullopt},
      {100000, ContextSizeRange{250000, 400000}, std::nullopt},
      {100000, std::nullopt, std::nullopt},
      {big, ContextSizeRange{1, std::numeric_limits<std::int64_t>::max()}, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    const auto s = find(CA::suggestions(events, settingsWith(c.compactAt, c.range)), SuggestionID::compactsOften);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->signal(N::compactAt), c.compactAt);
    EXPECT_EQ(s->action ? s->action->contextSize() : std::nullopt, c.wantSize);
    const auto candidate = CA::applyCandidate(events, settingsWith(c.compactAt, c.range));
    ASSERT_EQ(candidate.has_value(), c.wantSize.has_value());
    if (candidate) {
      EXPECT_EQ(candidate->tokens, *c.wantSize);
      EXPECT_EQ(candidate->suggestion, *s);
    }
  }
  EXPECT_FALSE(find(CA::suggestions(events, settingsWith(0)), SuggestionID::compactsOften)->signal(N::compactAt));
}

TEST(ContextAdviceCompactions, MoreFindingsWinTiesGoToClass) {
  // Two compaction-class requests; main context drops at 2 or 3 places.
  auto build = [](int drops) {
    std::vector<Event> events;
    std::int64_t id = 1;
    events.push_back(contextEvent(id++, {{"requestClass", "compaction"}}));
    events.push_back(contextEvent(id++, {{"requestClass", "compaction"}}));
    for (int i = 0; i < drops; ++i) {
      events.push_back(userEvent(id++));
      events.push_back(tokens(id++, 100000));
      events.push_back(tokens(id++, 40000));
    }
    return events;
  };
  EXPECT_EQ(CA::compactionIndices(CA::requests(build(2))), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(CA::compactionIndices(CA::requests(build(3))), (std::vector<std::size_t>{3, 5, 7}));
  EXPECT_EQ(CA::compactionTurns(CA::requests(build(3))), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(CA::compactionCount(build(3)), 3);
  // A drop to exactly half is no reset; side and subagent requests do not break the main line.
  EXPECT_EQ(CA::compactionCount({tokens(1, 100000), tokens(2, 50000)}), 0);
  EXPECT_EQ(CA::compactionCount({tokens(1, 100000), tokens(2, 10, {{"side", 1}}), tokens(3, 10, {{"requestClass", "subagent"}}),
                                 tokens(4, 90000)}),
            0);
}

TEST(ContextAdviceRules, NeverNearLimitOnlyForEndedRuns) {
  const struct {
    std::int64_t peak;
    bool ended;
    std::optional<std::int64_t> wantPercent;
  } cases[] = {{79999, true, 39}, {80000, true, std::nullopt}, {1000, false, std::nullopt}};
  for (const auto& c : cases) {
    const auto s = find(CA::suggestions({tokens(1, 10), tokens(2, c.peak)}, settingsWith(200000, std::nullopt, c.ended)),
                        SuggestionID::neverNearLimit);
    ASSERT_EQ(s.has_value(), c.wantPercent.has_value()) << c.peak;
    if (s) {
      EXPECT_EQ(s->signals, (std::vector<AdviceSignal>{{N::peakTokens, c.peak}, {N::compactAt, 200000}, {N::peakPercent, *c.wantPercent}}));
    }
  }
  EXPECT_FALSE(find(CA::suggestions({tokens(1, 10)}, settingsWith(0, std::nullopt, true)), SuggestionID::neverNearLimit));
  // The limit is capped, so a huge compaction size neither overflows nor reports more than the cap.
  const auto capped = find(CA::suggestions({tokens(1, 10)}, settingsWith(std::numeric_limits<std::int64_t>::max(), std::nullopt, true)),
                           SuggestionID::neverNearLimit);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->signal(N::compactAt), CA::maxValue);
}

TEST(ContextAdviceRules, ToolOutputFillsTheNewestRequestWithBytes) {
  const struct {
    std::int64_t percent;
    bool fires;
  } cases[] = {{50, false}, {51, true}};
  for (const auto& c : cases) {
    const std::vector<Event> events = {contextEvent(1, breakdown(0, 900, 1000)), contextEvent(2, breakdown(0, c.percent, 100)),
                                       contextEvent(3, {})};
    const auto s = find(CA::suggestions(events, settingsWith(std::nullopt)), SuggestionID::toolOutputFills);
    ASSERT_EQ(s.has_value(), c.fires);
    if (s) {
      EXPECT_EQ(s->signals, (std::vector<AdviceSignal>{{N::toolResultsPercent, c.percent}}));
      EXPECT_EQ(s->action, ContextAdviceAction::compactNow());
    }
  }
}

TEST(ContextAdviceRules, LowCacheReuseNeedsTenRequestsAndAShareBelowTwenty) {
  // Each request: input, cache read, cache write.
  const struct {
    int count;
    std::int64_t input, read, write;
    std::optional<std::int64_t> wantPercent;
  } cases[] = {
      {10, 8001, 1999, 0, 19},  // 19.99 percent
      {10, 8000, 2000, 0, std::nullopt},
      {9, 10000, 0, 0, std::nullopt},
      {10, 0, 0, 0, std::nullopt},
      {12, 0, 0, 100, 0},
  };
  for (const auto& c : cases) {
    std::vector<Event> events;
    for (int i = 1; i <= c.count; ++i)
      events.push_back(contextEvent(i, {{"inputTokens", c.input}, {"cacheReadTokens", c.read}, {"cacheWriteTokens", c.write}}));
    const auto s = find(CA::suggestions(events, settingsWith(std::nullopt)), SuggestionID::lowCacheReuse);
    ASSERT_EQ(s.has_value(), c.wantPercent.has_value()) << c.count << " " << c.read;
    if (s) {
      EXPECT_EQ(s->signals, (std::vector<AdviceSignal>{{N::cacheReadPercent, *c.wantPercent}, {N::requests, c.count}}));
    }
  }
}

TEST(ContextAdviceRules, PassedWarnMarkJudgesFromTheLastReset) {
  auto fire = [](std::vector<std::int64_t> counts, ContextAdviceSettings s) {
    std::vector<Event> events;
    std::int64_t id = 1;
    for (const auto t : counts) events.push_back(tokens(id++, t));
    return find(CA::suggestions(events, s), SuggestionID::passedWarnMark);
  };
  const auto s = fire({50000, 72000, 30000, 40000}, settingsWith(100000));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signals, (std::vector<AdviceSignal>{{N::usedTokens, 40000}, {N::usedPercent, 40}, {N::markTokens, 100000},
                                                   {N::warnAt, 70}, {N::actAt, 90}}));
  EXPECT_EQ(s->action, ContextAdviceAction::compactNow());
  EXPECT_FALSE(fire({90000, 20000, 30000}, settingsWith(100000)));
  EXPECT_TRUE(fire({70000}, settingsWith(100000)));
  EXPECT_FALSE(fire({69999}, settingsWith(100000)));
  EXPECT_FALSE(fire({90000}, settingsWith(0)));
}

TEST(ContextAdviceRules, PassedWarnMarkUsesLastMainRequestOrPeak) {
  auto used = [](const std::vector<Event>& events) -> std::optional<std::int64_t> {
    const auto s = find(CA::suggestions(events, settingsWith(100000)), SuggestionID::passedWarnMark);
    if (!s) return std::nullopt;
    return s->signal(N::usedTokens);
  };
  EXPECT_EQ(used({tokens(1, 80000), tokens(2, 75000), tokens(3, 70000, {{"requestClass", "subagent"}})}), 75000);
  EXPECT_EQ(used({tokens(1, 80000, {{"side", 1}}), tokens(2, 75000, {{"side", 1}})}), 80000);
  EXPECT_EQ(used({tokens(1, 80000), tokens(2, 75000), contextEvent(3, {})}), 80000);
  // A small subagent request at the end counts as a reset of the warn mark: nothing stands.
  EXPECT_EQ(used({tokens(1, 80000), tokens(2, 75000), tokens(3, 10, {{"requestClass", "subagent"}})}), std::nullopt);
}

TEST(ContextAdviceRules, WithoutCompactionSizeTheMarkIsTheLastContextWindow) {
  const std::vector<Event> windowLast = {tokens(1, 90000), contextEvent(2, {{"contextWindow", 100000}})};
  const std::vector<Event> windowEarlier = {tokens(1, 90000, {{"contextWindow", 100000}}), contextEvent(2, {})};
  const std::vector<Event> windowZero = {tokens(1, 90000), contextEvent(2, {{"contextWindow", 0}})};
  auto s = settingsWith(std::nullopt);
  EXPECT_TRUE(find(CA::suggestions(windowLast, s), SuggestionID::passedWarnMark));
  EXPECT_TRUE(CA::actMark(windowLast, s));
  for (const auto& events : {windowEarlier, windowZero}) {
    EXPECT_FALSE(find(CA::suggestions(events, s), SuggestionID::passedWarnMark));
    EXPECT_FALSE(CA::actMark(events, s));
  }
  EXPECT_FALSE(CA::actMark(windowLast, settingsWith(0)));
}

TEST(ContextAdviceRules, WarnProductThatWouldOverflowGivesNoSuggestion) {
  auto s = settingsWith(CA::maxValue);
  s.warnAt = std::int64_t{1} << 30;  // mark * warnAt needs 70 bits
  EXPECT_FALSE(find(CA::suggestions({tokens(1, CA::maxValue)}, s), SuggestionID::passedWarnMark));
  s.warnAt = 100;
  EXPECT_TRUE(find(CA::suggestions({tokens(1, CA::maxValue)}, s), SuggestionID::passedWarnMark));
}

TEST(ContextActMark, NeedsActAtWithinOneToHundred) {
  const std::vector<Event> events = {tokens(1, 95000)};
  auto s = settingsWith(100000);
  s.level = AdviceLevel::off;  // the act mark does not depend on the level
  EXPECT_EQ(CA::actMark(events, s), (ContextActMark{95000, 100000, 90, 0}));
  for (const std::int64_t actAt : {0, 101, -1}) {
    s.actAt = actAt;
    EXPECT_FALSE(CA::actMark(events, s)) << actAt;
  }
  s.actAt = 96;
  EXPECT_FALSE(CA::actMark(events, s));
}

TEST(ContextActMark, CrossingStartsAtTheLastMainDrop) {
  const std::vector<Event> events = {tokens(800, 99000), tokens(805, 20000, {{"side", 1}}), tokens(812, 30000),
                                     tokens(813, 91000, {{"requestClass", "subagent"}}), tokens(814, 50000)};
  EXPECT_EQ(CA::actMark(events, settingsWith(100000)), (ContextActMark{91000, 100000, 90, 812}));
  const std::vector<Event> below = {tokens(800, 99000), tokens(812, 30000), tokens(814, 89999)};
  EXPECT_FALSE(CA::actMark(below, settingsWith(100000)));
}

TEST(ContextAdvice, NoContextEventsGiveNothing) {
  const std::vector<Event> events = {userEvent(1), userEvent(2)};
  auto s = settingsWith(100000, ContextSizeRange{1, 1000000}, true);
  EXPECT_TRUE(CA::suggestions(events, s).empty());
  EXPECT_FALSE(CA::actMark(events, s));
  EXPECT_FALSE(CA::peakTokens(events));
  EXPECT_EQ(CA::compactionCount(events), 0);
  EXPECT_EQ(CA::peakTokens({tokens(1, 5), tokens(2, 9, {{"side", 1}}), contextEvent(3, {})}), 9);
}

TEST(ContextAdvice, SaturatingSumSticksAtTheBoundItPassed) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(CA::saturatingSum(0, {}), 0);
  EXPECT_EQ(CA::saturatingSum(1, {2, 3}), 6);
  EXPECT_EQ(CA::saturatingSum(max, {1}), max);
  EXPECT_EQ(CA::saturatingSum(max, {1, -5}), max - 5);
  EXPECT_EQ(CA::saturatingSum(min, {-1}), min);
}

TEST(ContextAdvice, WarnResetIndex) {
  const struct {
    std::vector<std::int64_t> tokens;
    std::size_t want;
  } cases[] = {
      {{}, 0},
      {{5}, 0},
      {{50000, 72000, 30000, 40000}, 0},
      {{90000, 20000, 30000}, 1},
      {{100, 49, 10, 200, 99}, 4},
      {{100, 50}, 0},
      {{100, 49, 60}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CA::warnResetIndex(c.tokens), c.want) << ::testing::PrintToString(c.tokens);
}

}  // namespace
}  // namespace nimbar

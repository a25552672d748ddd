#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/codec/record.h"
#include "kit/guidance/advice_vocabulary.h"
#include "kit/guidance/context_advice_settings.h"

namespace nimbar {
namespace {

TEST(AdviceVocabulary, RawTextsAreExactAndCaseSensitive) {
  EXPECT_EQ(enumFrom<AdviceProvider>("local-model"), AdviceProvider::localModel);
  EXPECT_EQ(enumText(AdviceProvider::localModel), "local-model");
  EXPECT_EQ(enumFrom<AdviceResult>("fellBack"), AdviceResult::fellBack);
  for (const char* bad : {"localModel", "Local-model", "", "LOCAL-MODEL"})
    EXPECT_FALSE(enumFrom<AdviceProvider>(bad)) << bad;
  EXPECT_FALSE(enumFrom<AdviceResult>("fellback"));
  EXPECT_FALSE(enumFrom<AdviceLevel>("Off"));
  EXPECT_THROW(decodeJSON<AdviceDomain>(R"("Context")"), codec::DecodeError);
  EXPECT_EQ(decodeJSON<AdviceLevel>(R"("apply")"), AdviceLevel::apply);
  EXPECT_EQ(encodeJSON(SuggestionID::passedWarnMark), R"("passedWarnMark")");
}

TEST(AdviceVocabulary, AllCasesInDeclaredOrder) {
  const auto names = enumCases<AdviceSignalName>();
  ASSERT_EQ(names.size(), 15u);
  EXPECT_EQ(names.front(), AdviceSignalName::fixedPercent);
  EXPECT_EQ(names.back(), AdviceSignalName::appliedSize);
  const auto ids = enumCases<SuggestionID>();
  ASSERT_EQ(ids.size(), 8u);
  EXPECT_EQ(ids.front(), SuggestionID::fixedOverhead);
  EXPECT_EQ(ids.back(), SuggestionID::modelAtStart);
  EXPECT_EQ(enumCases<AdviceResult>().size(), 6u);
}

TEST(SuggestionID, DomainAndDaemonActFollowTheTable) {
  for (const auto id : enumCases<SuggestionID>()) {
    const bool model = id == SuggestionID::modelAtStart;
    EXPECT_EQ(domain(id), model ? AdviceDomain::model : AdviceDomain::context) << enumText(id);
    EXPECT_EQ(isDaemonAct(id), model || id == SuggestionID::passedActMark) << enumText(id);
  }
}

TEST(AdviceResult, OnlyShownAcceptedDismissedComeFromClients) {
  std::vector<AdviceResult> fromClients;
  for (const auto r : enumCases<AdviceResult>())
    if (fromClient(r)) fromClients.push_back(r);
  EXPECT_EQ(fromClients, (std::vector{AdviceResult::shown, AdviceResult::accepted, AdviceResult::dismissed}));
}

TEST(AdviceSignal, JSONForm) {
  const AdviceSignal peak{AdviceSignalName::peakTokens, 120000};
  EXPECT_EQ(encodeJSON(peak), R"({"name":"peakTokens","value":120000})");
  EXPECT_EQ(decodeJSON<AdviceSignal>(R"({"value":120000,"name":"peakTokens"})"), peak);
  EXPECT_EQ(decodeJSON<AdviceSignal>(R"({"name":"peakTokens","value":120000,"unit":"tokens"})"), peak);
  for (const char* bad : {R"({"name":"peakTokens"})", R"({"value":1})", R"({"name":"peakToken","value":1})",
                          R"({"name":"PeakTokens","value":1})", R"({"name":"peakTokens","value":"1"})",
                          R"({"name":"peakTokens","value":1.5})", R"({"name":"peakTokens","value":9223372036854775808})",
                          R"({"name":"peakTokens","value":null})"})
    EXPECT_THROW(decodeJSON<AdviceSignal>(bad), codec::DecodeError) << bad;
  EXPECT_EQ(decodeJSON<AdviceSignal>(R"({"name":"usedTokens","value":-9223372036854775808})").value, INT64_MIN);
}

TEST(ContextSuggestion, SignalGivesTheFirstOfItsName) {
  using N = AdviceSignalName;
  EXPECT_FALSE((ContextSuggestion{SuggestionID::fixedOverhead, {}, {}}.signal(N::requests)));
  const ContextSuggestion s{SuggestionID::fixedOverhead, {{N::requests, 5}, {N::fixedPercent, 41}, {N::requests, 7}}, {}};
  EXPECT_EQ(s.signal(N::requests), 5);
  EXPECT_EQ(s.signal(N::fixedPercent), 41);
  EXPECT_FALSE(s.signal(N::compactAt));
}

TEST(ContextSuggestion, EqualityKeepsSignalOrderAndAction) {
  using N = AdviceSignalName;
  const ContextSuggestion a{SuggestionID::compactsOften, {{N::compactions, 3}, {N::turnSpan, 11}}, {}};
  ContextSuggestion swapped = a;
  std::swap(swapped.signals[0], swapped.signals[1]);
  EXPECT_NE(a, swapped);
  auto sized = [&](std::optional<ContextAdviceAction> action) {
    ContextSuggestion s = a;
    s.action = action;
    return s;
  };
  EXPECT_EQ(sized(ContextAdviceAction::setContextSize(200000)), sized(ContextAdviceAction::setContextSize(200000)));
  EXPECT_NE(sized(ContextAdviceAction::setContextSize(200000)), sized(ContextAdviceAction::setContextSize(400000)));
  EXPECT_NE(sized(ContextAdviceAction::setContextSize(200000)), sized(ContextAdviceAction::compactNow()));
  EXPECT_NE(sized(ContextAdviceAction::compactNow()), a);
  EXPECT_EQ(ContextAdviceAction::setContextSize(5).contextSize(), 5);
  EXPECT_FALSE(ContextAdviceAction::compactNow().contextSize());
}

TEST(ContextAdviceSettings, DefaultsAndEquality) {
  const ContextAdviceSettings s{.size = "auto", .compactAt = std::nullopt, .sizeRange = ContextSizeRange{50000, 400000}};
  EXPECT_EQ(s.warnAt, 70);
  EXPECT_EQ(s.actAt, 90);
  EXPECT_EQ(s.level, AdviceLevel::off);
  EXPECT_FALSE(s.runEnded);
  ContextAdviceSettings other = s;
  EXPECT_EQ(other, s);
  other.sizeRange->highest = 400001;
  EXPECT_NE(other, s);
  other = s;
  other.compactAt = 0;
  EXPECT_NE(other, s);
  EXPECT_NE((ContextActMark{100, 100, 90, 0}), (ContextActMark{100, 100, 90, 812}));
}

}  // namespace
}  // namespace nimbar

// The context advice analysis: pure functions from one run's events to its context suggestions,
// the suggestion the system may carry out by itself, the act mark, and the run's peak context use
// and compaction count. The daemon and the app run the same functions on the same events, so they
// agree on the suggestions without ever sending one whole.
//
// It reads only `context` events (one per model request, figures in their attributes) and `user`
// events (prompts, which count turns). Missing or malformed figures only keep a rule from firing;
// nothing here fails. Every figure read is brought into 0...maxValue, so sums and products with
// the table's percentages stay within 64 bits; the one product left open (mark * warnAt) is
// checked, and a rule whose product would overflow gives no suggestion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "kit/activity/event.h"
#include "kit/guidance/advice_vocabulary.h"
#include "kit/guidance/context_advice_settings.h"

namespace nimbar::ContextAdvice {

inline constexpr std::int64_t maxValue = std::int64_t{1} << 40;

// One model request as the analysis sees it.
struct Request {
  Event event;                                 // a copy of the request's event
  std::int64_t turn = 0;                       // user prompts (not side ones) before it
  bool main = false;                           // class absent or main, and not a side request
  bool compactionClass = false;                // class compaction
  std::optional<std::int64_t> contextTokens;
  // The next three are present together, only when the byte breakdown is complete.
  std::optional<std::int64_t> fixedBytes;
  std::optional<std::int64_t> toolResultsBytes;
  std::optional<std::int64_t> totalBytes;
  std::int64_t inputTokens = 0;
  std::int64_t cacheReadTokens = 0;
  std::int64_t cacheWriteTokens = 0;

  bool operator==(const Request&) const = default;
};

struct ApplyCandidate {
  ContextSuggestion suggestion;
  std::int64_t tokens = 0;  // the context size to set
  bool operator==(const ApplyCandidate&) const = default;
};

// The requests of the events, in ascending event id.
std::vector<Request> requests(const std::vector<Event>& of);

// The suggestions that fire, in the fixed order of the rules; empty when the level is off.
std::vector<ContextSuggestion> suggestions(const std::vector<Event>& events, const ContextAdviceSettings& settings);

// The first suggestion proposing a context size within the settings' range, with that size.
std::optional<ApplyCandidate> applyCandidate(const std::vector<Event>& events, const ContextAdviceSettings& settings);

// The act mark when context use since the last reset has reached actAt percent of the full mark.
std::optional<ContextActMark> actMark(const std::vector<Event>& events, const ContextAdviceSettings& settings);

std::int64_t compactionCount(const std::vector<Event>& events);

// The largest context use of any request.
std::optional<std::int64_t> peakTokens(const std::vector<Event>& events);

// Positions of compactions, found by request class or by drops in main context use, whichever
// finds more (the class on a tie).
std::vector<std::size_t> compactionIndices(const std::vector<Request>& requests);
std::vector<std::int64_t> compactionTurns(const std::vector<Request>& requests);

// Adds the values in order; an addition that would overflow sticks at the bound it passed.
std::int64_t saturatingSum(std::int64_t start, std::initializer_list<std::int64_t> values);

// The position from which the warn mark is judged: the highest p >= 1 such that every value from p
// on is strictly below half of the value before p; 0 when none.
std::size_t warnResetIndex(const std::vector<std::int64_t>& tokens);

}  // namespace nimbar::ContextAdvice

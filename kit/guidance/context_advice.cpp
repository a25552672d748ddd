#include "kit/guidance/context_advice.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <string_view>

#include "kit/foundation/trace_keys.h"

namespace nimbar::ContextAdvice {
namespace {

namespace Table = ContextAdviceTable;
using Name = AdviceSignalName;

// a * b, or nothing when the product leaves the 64-bit range.
std::optional<std::int64_t> product(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// A JSON integer under `name`, brought into 0...maxValue; nothing for any other kind.
std::optional<std::int64_t> readNumber(const Event& event, std::string_view name) {
  if (!event.attrs) return std::nullopt;
  const auto* value = event.attrs->member(name);
  if (value == nullptr || value->asInt() == nullptr) return std::nullopt;
  return std::clamp(*value->asInt(), std::int64_t{0}, maxValue);
}

// A side request or prompt carries "side" as the integer 1 or the text "1".
bool isSide(const Event& event) {
  if (!event.attrs) return false;
  const auto* side = event.attrs->member(TraceKeys::side);
  if (side == nullptr) return false;
  if (const auto* i = side->asInt()) return *i == 1;
  if (const auto* s = side->asString()) return *s == "1";
  return false;
}

std::optional<std::int64_t> contextWindow(const Event& event) {
  if (!event.attrs) return std::nullopt;
  const auto* value = event.attrs->member(TraceKeys::contextWindow);
  if (value == nullptr || value->asInt() == nullptr || *value->asInt() <= 0) return std::nullopt;
  return std::min(*value->asInt(), maxValue);
}

Request makeRequest(const Event& event, std::int64_t turn) {
  Request r;
  r.event = event;
  r.turn = turn;

  static constexpr std::array<std::string_view, 8> breakdown = {
      TraceKeys::systemPromptBytes, TraceKeys::toolDefsBytes,  TraceKeys::mcpToolDefsBytes,
      TraceKeys::userTextBytes,     TraceKeys::agentTextBytes, TraceKeys::toolCallsBytes,
      TraceKeys::toolResultsBytes,  TraceKeys::remindersBytes};
  std::array<std::int64_t, 8> bytes{};
  bool complete = true;
  for (std::size_t i = 0; i < breakdown.size() && complete; ++i) {
    const auto v = readNumber(event, breakdown[i]);
    if (v) bytes[i] = *v;
    else complete = false;
  }
  if (complete) {
    // Each figure is at most 2^40, so these sums cannot overflow.
    const std::int64_t fixed = bytes[0] + bytes[1] + bytes[2];
    std::int64_t total = readNumber(event, TraceKeys::otherBytes).value_or(0);
    for (const auto b : bytes) total += b;
    r.fixedBytes = fixed;
    r.totalBytes = total;
    r.toolResultsBytes = bytes[6];
  }

  const auto requestClass = event.requestClass();
  r.main = (!requestClass || *requestClass == RequestClass::main) && !isSide(event);
  r.compactionClass = requestClass == RequestClass::compaction;
  r.contextTokens = readNumber(event, TraceKeys::contextTokens);
  r.inputTokens = readNumber(event, TraceKeys::inputTokens).value_or(0);
  r.cacheReadTokens = readNumber(event, TraceKeys::cacheReadTokens).value_or(0);
  r.cacheWriteTokens = readNumber(event, TraceKeys::cacheWriteTokens).value_or(0);
  return r;
}

// A drop of the context use below half of the one before marks a reset of the conversation.
bool isDrop(std::int64_t previous, std::int64_t current) {
  if (previous <= 0) return false;
  const auto now = product(current, 100);
  const auto before = product(previous, Table::compactionDropPercent);
  return now && before && *now < *before;
}

std::optional<std::int64_t> peakOf(const std::vector<Request>& requests, std::size_t from = 0) {
  std::optional<std::int64_t> peak;
  for (std::size_t i = from; i < requests.size(); ++i) {
    const auto& tokens = requests[i].contextTokens;
    if (tokens && (!peak || *tokens > *peak)) peak = tokens;
  }
  return peak;
}

std::optional<ContextSuggestion> fixedOverhead(const std::vector<Request>& requests) {
  std::vector<const Request*> counted;
  for (const auto& r : requests)
    if (r.totalBytes && *r.totalBytes > 0) counted.push_back(&r);
  const auto want = static_cast<std::size_t>(Table::fixedOverheadRequests);
  if (counted.size() < want) return std::nullopt;
  std::int64_t lowest = 100;
  for (auto it = counted.end() - static_cast<std::ptrdiff_t>(want); it != counted.end(); ++it) {
    const auto fixed = product(*(*it)->fixedBytes, 100);
    const auto bound = product(*(*it)->totalBytes, Table::fixedOverheadPercent);
    if (!fixed || !bound || *fixed <= *bound) return std::nullopt;
    lowest = std::min(lowest, *fixed / *(*it)->totalBytes);
  }
  return ContextSuggestion{SuggestionID::fixedOverhead,
                           {{Name::fixedPercent, lowest}, {Name::requests, Table::fixedOverheadRequests}},
                           std::nullopt};
}

std::optional<ContextSuggestion> compactsOften(const std::vector<Request>& requests, const ContextAdviceSettings& settings) {
  const auto turns = compactionTurns(requests);
  if (turns.size() < static_cast<std::size_t>(Table::compactions)) return std::nullopt;
  std::optional<std::int64_t> smallest;
  for (std::size_t i = 1; i < turns.size(); ++i) {
    std::int64_t span = 0;
    if (__builtin_sub_overflow(turns[i], turns[i - 1], &span)) continue;
    if (span <= Table::compactionTurnSpan && (!smallest || span < *smallest)) smallest = span;
  }
  if (!smallest) return std::nullopt;

  ContextSuggestion s{SuggestionID::compactsOften,
                      {{Name::compactions, static_cast<std::int64_t>(turns.size())}, {Name::turnSpan, *smallest}},
                      std::nullopt};
  if (settings.compactAt && *settings.compactAt >= 1) {
    const std::int64_t compactAt = *settings.compactAt;
    s.signals.push_back({Name::compactAt, compactAt});
    if (const auto& range = settings.sizeRange) {
      const std::int64_t target =
          std::min(product(compactAt, Table::sizeStepFactor).value_or(range->highest), range->highest);
      if (compactAt < target && target >= range->lowest) s.action = ContextAdviceAction::setContextSize(target);
    }
  }
  return s;
}

std::optional<ContextSuggestion> neverNearLimit(const std::vector<Request>& requests, const ContextAdviceSettings& settings) {
  if (!settings.runEnded || !settings.compactAt || *settings.compactAt <= 0) return std::nullopt;
  const auto peak = peakOf(requests);
  if (!peak) return std::nullopt;
  const std::int64_t limit = std::min(*settings.compactAt, maxValue);
  const auto scaledPeak = product(*peak, 100);
  const auto bound = product(limit, Table::neverNearPercent);
  if (!scaledPeak || !bound || !(*scaledPeak < *bound)) return std::nullopt;
  return ContextSuggestion{SuggestionID::neverNearLimit,
                           {{Name::peakTokens, *peak}, {Name::compactAt, limit}, {Name::peakPercent, *scaledPeak / limit}},
                           std::nullopt};
}

std::optional<ContextSuggestion> toolOutputFills(const std::vector<Request>& requests) {
  const auto last = std::find_if(requests.rbegin(), requests.rend(),
                                 [](const Request& r) { return r.totalBytes && *r.totalBytes > 0; });
  if (last == requests.rend()) return std::nullopt;
  const auto tools = product(*last->toolResultsBytes, 100);
  const auto bound = product(*last->totalBytes, Table::toolResultsPercent);
  if (!tools || !bound || !(*tools > *bound)) return std::nullopt;
  return ContextSuggestion{SuggestionID::toolOutputFills,
                           {{Name::toolResultsPercent, *tools / *last->totalBytes}},
                           ContextAdviceAction::compactNow()};
}

std::optional<ContextSuggestion> lowCacheReuse(const std::vector<Request>& requests) {
  if (requests.size() < static_cast<std::size_t>(Table::cacheReadAfterRequests)) return std::nullopt;
  std::int64_t read = 0;
  std::int64_t input = 0;
  for (const auto& r : requests) {
    read = saturatingSum(read, {r.cacheReadTokens});
    input = saturatingSum(input, {r.inputTokens, r.cacheReadTokens, r.cacheWriteTokens});
  }
  if (input <= 0) return std::nullopt;
  const double share = static_cast<double>(read) * 100.0 / static_cast<double>(input);
  if (!(share < static_cast<double>(Table::cacheReadPercent))) return std::nullopt;
  return ContextSuggestion{SuggestionID::lowCacheReuse,
                           {{Name::cacheReadPercent, static_cast<std::int64_t>(std::floor(share))},
                            {Name::requests, static_cast<std::int64_t>(requests.size())}},
                           std::nullopt};
}

std::optional<ContextSuggestion> passedWarnMark(const std::vector<Request>& requests, const ContextAdviceSettings& settings) {
  std::optional<std::int64_t> mark;
  if (settings.compactAt) mark = std::min(*settings.compactAt, maxValue);
  else if (!requests.empty()) mark = contextWindow(requests.back().event);
  if (!mark || *mark <= 0) return std::nullopt;

  std::vector<std::int64_t> tokens;
  for (const auto& r : requests)
    if (r.contextTokens) tokens.push_back(*r.contextTokens);
  if (tokens.empty()) return std::nullopt;
  const auto start = warnResetIndex(tokens);
  const std::int64_t peak = *std::max_element(tokens.begin() + static_cast<std::ptrdiff_t>(start), tokens.end());

  // The settings do not bound warnAt: a warn level beyond 64 bits gives no suggestion.
  const auto scaledPeak = product(peak, 100);
  const auto level = product(*mark, settings.warnAt);
  if (!scaledPeak || !level || *scaledPeak < *level) return std::nullopt;

  std::int64_t used = peak;
  const auto lastMain = std::find_if(requests.rbegin(), requests.rend(), [](const Request& r) { return r.main; });
  if (lastMain != requests.rend() && lastMain->contextTokens) used = *lastMain->contextTokens;
  const auto scaledUsed = product(used, 100);
  if (!scaledUsed) return std::nullopt;
  return ContextSuggestion{SuggestionID::passedWarnMark,
                           {{Name::usedTokens, used},
                            {Name::usedPercent, *scaledUsed / *mark},
                            {Name::markTokens, *mark},
                            {Name::warnAt, settings.warnAt},
                            {Name::actAt, settings.actAt}},
                           ContextAdviceAction::compactNow()};
}

std::vector<ContextSuggestion> suggestionsOf(const std::vector<Request>& requests, const ContextAdviceSettings& settings) {
  std::vector<ContextSuggestion> out;
  for (auto s : {fixedOverhead(requests), compactsOften(requests, settings), neverNearLimit(requests, settings),
                 toolOutputFills(requests), lowCacheReuse(requests), passedWarnMark(requests, settings)})
    if (s) out.push_back(std::move(*s));
  return out;
}

}  // namespace

std::vector<Request> requests(const std::vector<Event>& of) {
  std::vector<const Event*> sorted;
  sorted.reserve(of.size());
  for (const auto& e : of) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Event* a, const Event* b) { return a->id < b->id; });

  std::vector<Request> out;
  std::int64_t turn = 0;
  for (const Event* e : sorted) {
    if (e->kind == EventKind::user) {
      if (!isSide(*e)) ++turn;
    } else if (e->kind == EventKind::context && e->attrs && e->attrs->asObject() != nullptr) {
      out.push_back(makeRequest(*e, turn));
    }
  }
  return out;
}

std::vector<ContextSuggestion> suggestions(const std::vector<Event>& events, const ContextAdviceSettings& settings) {
  if (settings.level == AdviceLevel::off) return {};
  return suggestionsOf(requests(events), settings);
}

std::optional<ApplyCandidate> applyCandidate(const std::vector<Event>& events, const ContextAdviceSettings& settings) {
  if (!settings.sizeRange) return std::nullopt;
  for (auto& s : suggestions(events, settings)) {
    if (!s.action) continue;
    const auto size = s.action->contextSize();
    if (size && settings.sizeRange->contains(*size)) return ApplyCandidate{std::move(s), *size};
  }
  return std::nullopt;
}

std::optional<ContextActMark> actMark(const std::vector<Event>& events, const ContextAdviceSettings& settings) {
  if (settings.actAt < 1 || settings.actAt > 100) return std::nullopt;
  const auto all = requests(events);

  std::optional<std::int64_t> mark;
  if (settings.compactAt) mark = std::clamp(*settings.compactAt, std::int64_t{0}, maxValue);
  else if (!all.empty()) mark = contextWindow(all.back().event);
  if (!mark || *mark <= 0) return std::nullopt;

  std::optional<std::size_t> reset;
  std::optional<std::int64_t> previous;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i].main || !all[i].contextTokens) continue;
    if (previous && isDrop(*previous, *all[i].contextTokens)) reset = i;
    previous = all[i].contextTokens;
  }

  const auto highest = peakOf(all, reset.value_or(0));
  if (!highest) return std::nullopt;
  const auto scaledHighest = product(*highest, 100);
  const auto level = product(*mark, settings.actAt);
  if (!scaledHighest || !level || *scaledHighest < *level) return std::nullopt;
  return ContextActMark{*highest, *mark, settings.actAt, reset ? all[*reset].event.id : 0};
}

std::int64_t compactionCount(const std::vector<Event>& events) {
  return static_cast<std::int64_t>(compactionTurns(requests(events)).size());
}

std::optional<std::int64_t> peakTokens(const std::vector<Event>& events) { return peakOf(requests(events)); }

std::vector<std::size_t> compactionIndices(const std::vector<Request>& requests) {
  std::vector<std::size_t> byClass;
  std::vector<std::size_t> byDrop;
  std::optional<std::int64_t> previous;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.compactionClass) byClass.push_back(i);
    if (!r.main || !r.contextTokens) continue;
    if (previous && isDrop(*previous, *r.contextTokens)) byDrop.push_back(i);
    previous = r.contextTokens;
  }
  return byDrop.size() > byClass.size() ? byDrop : byClass;
}

std::vector<std::int64_t> compactionTurns(const std::vector<Request>& requests) {
  std::vector<std::int64_t> turns;
  for (const auto i : compactionIndices(requests)) turns.push_back(requests[i].turn);
  return turns;
}

std::int64_t saturatingSum(std::int64_t start, std::initializer_list<std::int64_t> values) {
  std::int64_t sum = start;
  for (const auto v : values) {
    if (__builtin_add_overflow(sum, v, &sum))
      sum = v > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

std::size_t warnResetIndex(const std::vector<std::int64_t>& tokens) {
  if (tokens.size() < 2) return 0;
  std::int64_t running = 0;
  for (std::size_t pos = tokens.size() - 1; pos >= 1; --pos) {
    running = std::max(running, tokens[pos]);
    if (isDrop(tokens[pos - 1], running)) return pos;
  }
  return 0;
}

}  // namespace nimbar::ContextAdvice

// The words of the advice feature, shared by the daemon and the app: how far automatic advice goes,
// which area it concerns, who orders it, what became of it, the fixed set of suggestions, the named
// numbers behind them and the suggestion value itself. The enumerations travel as their raw texts in
// advice messages, advice records and advisor events; a suggestion has no JSON form, since both
// sides rebuild it from the run's events and exchange only ids.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "kit/codec/enum_table.h"
#include "kit/codec/record.h"

namespace nimbar {

enum class AdviceLevel : std::uint8_t { off, suggest, apply };

constexpr auto enumOf(std::type_identity<AdviceLevel>) {
  using enum AdviceLevel;
  return codec::enumeration<AdviceLevel>("AdviceLevel", {{off, "off"}, {suggest, "suggest"}, {apply, "apply"}});
}

enum class AdviceDomain : std::uint8_t { context, memory, model };

constexpr auto enumOf(std::type_identity<AdviceDomain>) {
  using enum AdviceDomain;
  return codec::enumeration<AdviceDomain>("AdviceDomain", {{context, "context"}, {memory, "memory"}, {model, "model"}});
}

enum class AdviceProvider : std::uint8_t { rules, localModel };

constexpr auto enumOf(std::type_identity<AdviceProvider>) {
  using enum AdviceProvider;
  return codec::enumeration<AdviceProvider>("AdviceProvider", {{rules, "rules"}, {localModel, "local-model"}});
}

enum class AdviceResult : std::uint8_t { shown, accepted, dismissed, applied, undone, fellBack };

constexpr auto enumOf(std::type_identity<AdviceResult>) {
  using enum AdviceResult;
  return codec::enumeration<AdviceResult>("AdviceResult", {{shown, "shown"},
                                                           {accepted, "accepted"},
                                                           {dismissed, "dismissed"},
                                                           {applied, "applied"},
                                                           {undone, "undone"},
                                                           {fellBack, "fellBack"}});
}

// The results a client may report; the others are the daemon's own to record.
constexpr bool fromClient(AdviceResult result) {
  return result == AdviceResult::shown || result == AdviceResult::accepted || result == AdviceResult::dismissed;
}

enum class SuggestionID : std::uint8_t {
  fixedOverhead,
  compactsOften,
  neverNearLimit,
  toolOutputFills,
  lowCacheReuse,
  passedWarnMark,
  passedActMark,
  modelAtStart,
};

constexpr auto enumOf(std::type_identity<SuggestionID>) {
  using enum SuggestionID;
  return codec::enumeration<SuggestionID>("SuggestionID", {{fixedOverhead, "fixedOverhead"},
                                                           {compactsOften, "compactsOften"},
                                                           {neverNearLimit, "neverNearLimit"},
                                                           {toolOutputFills, "toolOutputFills"},
                                                           {lowCacheReuse, "lowCacheReuse"},
                                                           {passedWarnMark, "passedWarnMark"},
                                                           {passedActMark, "passedActMark"},
                                                           {modelAtStart, "modelAtStart"}});
}

// The area a suggestion belongs to; no suggestion belongs to memory.
constexpr AdviceDomain domain(SuggestionID id) {
  return id == SuggestionID::modelAtStart ? AdviceDomain::model : AdviceDomain::context;
}

// The daemon's own acts: only it records their steps, and a model ranking never puts one first.
constexpr bool isDaemonAct(SuggestionID id) {
  return id == SuggestionID::passedActMark || id == SuggestionID::modelAtStart;
}

enum class AdviceSignalName : std::uint8_t {
  fixedPercent,
  requests,
  toolResultsPercent,
  compactions,
  turnSpan,
  peakTokens,
  peakPercent,
  compactAt,
  cacheReadPercent,
  usedTokens,
  usedPercent,
  warnAt,
  actAt,
  markTokens,
  appliedSize,
};

constexpr auto enumOf(std::type_identity<AdviceSignalName>) {
  using enum AdviceSignalName;
  return codec::enumeration<AdviceSignalName>("AdviceSignalName", {{fixedPercent, "fixedPercent"},
                                                                   {requests, "requests"},
                                                                   {toolResultsPercent, "toolResultsPercent"},
                                                                   {compactions, "compactions"},
                                                                   {turnSpan, "turnSpan"},
                                                                   {peakTokens, "peakTokens"},
                                                                   {peakPercent, "peakPercent"},
                                                                   {compactAt, "compactAt"},
                                                                   {cacheReadPercent, "cacheReadPercent"},
                                                                   {usedTokens, "usedTokens"},
                                                                   {usedPercent, "usedPercent"},
                                                                   {warnAt, "warnAt"},
                                                                   {actAt, "actAt"},
                                                                   {markTokens, "markTokens"},
                                                                   {appliedSize, "appliedSize"}});
}

// One named whole number behind a suggestion.
struct AdviceSignal {
  AdviceSignalName name = AdviceSignalName::fixedPercent;
  std::int64_t value = 0;
  bool operator==(const AdviceSignal&) const = default;
};

constexpr auto recordOf(std::type_identity<AdviceSignal>) {
  return codec::record<AdviceSignal>(codec::kPlainRules,
                                     codec::field("name", &AdviceSignal::name),
                                     codec::field("value", &AdviceSignal::value));
}

// What a context suggestion proposes: a new context size from the next start, or a compaction now.
struct ContextAdviceAction {
  struct SetContextSize {
    std::int64_t tokens = 0;
    bool operator==(const SetContextSize&) const = default;
  };
  struct CompactNow {
    bool operator==(const CompactNow&) const = default;
  };

  std::variant<SetContextSize, CompactNow> value;

  static ContextAdviceAction setContextSize(std::int64_t tokens) { return {SetContextSize{tokens}}; }
  static ContextAdviceAction compactNow() { return {CompactNow{}}; }

  // The proposed size of a setContextSize action; nothing for compactNow.
  std::optional<std::int64_t> contextSize() const {
    if (const auto* set = std::get_if<SetContextSize>(&value)) return set->tokens;
    return std::nullopt;
  }
  bool isCompactNow() const { return std::holds_alternative<CompactNow>(value); }

  bool operator==(const ContextAdviceAction&) const = default;
};

struct ContextSuggestion {
  SuggestionID id = SuggestionID::fixedOverhead;
  std::vector<AdviceSignal> signals;          // in the order the analysis added them
  std::optional<ContextAdviceAction> action{};  // absent when the suggestion only informs

  // The value of the first signal with this name.
  std::optional<std::int64_t> signal(AdviceSignalName name) const {
    for (const auto& s : signals)
      if (s.name == name) return s.value;
    return std::nullopt;
  }

  bool operator==(const ContextSuggestion&) const = default;
};

}  // namespace nimbar

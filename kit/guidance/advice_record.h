// Advice records: the lasting trace of one suggestion in one run, as the daemon's advice ledger
// keeps it (one JSON object per record, keys sorted) and hands it out as JSON lines. Reading a
// record checks only its JSON form; consistency between fields is the ledger's business.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/codec/enum_table.h"
#include "kit/codec/record.h"
#include "kit/guidance/advice_vocabulary.h"
#include "kit/vocab/run_state.h"

namespace nimbar {

// The change a suggestion offered, as a record keeps it.
enum class AdviceRecordAction : std::uint8_t { setContextSize, compactNow, setModel };

constexpr auto enumOf(std::type_identity<AdviceRecordAction>) {
  using enum AdviceRecordAction;
  return codec::enumeration<AdviceRecordAction>(
      "AdviceRecordAction", {{setContextSize, "setContextSize"}, {compactNow, "compactNow"}, {setModel, "setModel"}});
}

// How a run went, attached to its records once it has ended.
struct AdviceOutcome {
  static constexpr std::array<std::string_view, 3> allowedKeys = {"endState", "peakContextTokens", "compactions"};

  RunState endState = RunState::completed;
  std::optional<std::int64_t> peakContextTokens{};
  std::int64_t compactions = 0;

  bool operator==(const AdviceOutcome&) const = default;
};

constexpr auto recordOf(std::type_identity<AdviceOutcome>) {
  return codec::record<AdviceOutcome>(codec::kPlainRules,
                                      codec::field("compactions", &AdviceOutcome::compactions),
                                      codec::field("endState", &AdviceOutcome::endState),
                                      codec::field("peakContextTokens", &AdviceOutcome::peakContextTokens));
}

struct AdviceRecord {
  static constexpr std::array<std::string_view, 12> allowedKeys = {
      "runId", "suggestionId", "domain", "provider", "signals",  "action",
      "candidate", "choice",   "shownAt", "choiceAt", "outcome", "candidateModel"};
  static constexpr std::array<std::string_view, 2> allowedSignalKeys = {"name", "value"};

  std::string runId;
  SuggestionID suggestionId = SuggestionID::fixedOverhead;
  AdviceDomain domain = AdviceDomain::context;
  AdviceProvider provider = AdviceProvider::rules;
  std::vector<AdviceSignal> signals;
  std::optional<AdviceRecordAction> action{};
  std::optional<std::int64_t> candidate{};      // the size a setContextSize action offered
  std::optional<std::string> candidateModel{};  // the model a setModel action offered
  std::optional<AdviceResult> choice{};         // empty while the suggestion has only been shown
  std::int64_t shownAt = 0;                     // microseconds since 1970
  std::optional<std::int64_t> choiceAt{};       // when `choice` last changed
  std::optional<AdviceOutcome> outcome{};

  // The record of a suggestion shown at `shownAt`, before any choice.
  static AdviceRecord shown(std::string runId, const ContextSuggestion& suggestion, std::int64_t shownAt);

  bool operator==(const AdviceRecord&) const = default;
};

constexpr auto recordOf(std::type_identity<AdviceRecord>) {
  return codec::record<AdviceRecord>(codec::kPlainRules,
                                     codec::field("action", &AdviceRecord::action),
                                     codec::field("candidate", &AdviceRecord::candidate),
                                     codec::field("candidateModel", &AdviceRecord::candidateModel),
                                     codec::field("choice", &AdviceRecord::choice),
                                     codec::field("choiceAt", &AdviceRecord::choiceAt),
                                     codec::field("domain", &AdviceRecord::domain),
                                     codec::field("outcome", &AdviceRecord::outcome),
                                     codec::field("provider", &AdviceRecord::provider),
                                     codec::field("runId", &AdviceRecord::runId),
                                     codec::field("shownAt", &AdviceRecord::shownAt),
                                     codec::field("signals", &AdviceRecord::signals).keepEmpty(),
                                     codec::field("suggestionId", &AdviceRecord::suggestionId));
}

}  // namespace nimbar

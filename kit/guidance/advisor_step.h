// Advisor steps, the reasons for a run's model pick, and the on-device ranking of suggestions.
//
// The daemon records each step of the advisor (a suggestion shown, accepted, dismissed, applied,
// undone or fallen back, or the model picked at a run's start) as one `advisor` event of the run;
// the app reads those events back into steps. A step that breaks its rules makes no event, and an
// event that is not a well-formed advisor event makes no step, so what the app reads is always what
// a valid step wrote.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/activity/event.h"
#include "kit/codec/enum_table.h"
#include "kit/foundation/identifiers.h"
#include "kit/guidance/advice_vocabulary.h"

namespace nimbar {

enum class ModelPickReason : std::uint8_t {
  firstListed,
  keptFromHistory,
  steppedUp,
  steppedDown,
  chosenFromPrompt,
  keptFromResumedRun,
  middleDefault,
  designTask,
};

constexpr auto enumOf(std::type_identity<ModelPickReason>) {
  using enum ModelPickReason;
  return codec::enumeration<ModelPickReason>("ModelPickReason", {{firstListed, "firstListed"},
                                                                 {keptFromHistory, "keptFromHistory"},
                                                                 {steppedUp, "steppedUp"},
                                                                 {steppedDown, "steppedDown"},
                                                                 {chosenFromPrompt, "chosenFromPrompt"},
                                                                 {keptFromResumedRun, "keptFromResumedRun"},
                                                                 {middleDefault, "middleDefault"},
                                                                 {designTask, "designTask"}});
}

struct AdvisorStep {
  // The attribute names of an advisor event.
  struct Key {
    static constexpr std::string_view domain = "domain";
    static constexpr std::string_view provider = "provider";
    static constexpr std::string_view modelVersion = "modelVersion";
    static constexpr std::string_view inputBytes = "inputBytes";
    static constexpr std::string_view durationMs = "durationMs";
    static constexpr std::string_view suggestionId = "suggestionId";
    static constexpr std::string_view result = "result";
    static constexpr std::string_view model = "model";
    static constexpr std::string_view reason = "reason";
    static constexpr std::array<std::string_view, 9> all = {domain, provider,     modelVersion, inputBytes, durationMs,
                                                            suggestionId, result, model,        reason};
  };

  static constexpr std::size_t maxModelVersionBytes = 64;
  static constexpr EventSource source = EventSource::hostVM;

  AdviceDomain domain = AdviceDomain::context;
  AdviceProvider provider = AdviceProvider::rules;
  std::optional<std::string> modelVersion{};  // exactly when the provider is the local model
  std::int64_t inputBytes = 0;                // never negative
  std::int64_t durationMs = 0;                // never negative
  SuggestionID suggestionId = SuggestionID::fixedOverhead;
  AdviceResult result = AdviceResult::shown;
  std::optional<std::string> model{};       // model steps only
  std::optional<ModelPickReason> reason{};  // model steps only

  // "Advice <suggestionId> <result>", the summary of the step's event.
  std::string summary() const;

  // The first rule the step breaks, as a short lower-case sentence, or nothing.
  std::optional<std::string> violation() const;

  // 1 to 64 bytes of ASCII letters, digits, ".", "-", "_", "[" and "]", not starting with "-".
  static bool isValidModelName(std::string_view name);
  // 1 to 64 bytes of ASCII letters, digits, ".", "-" and "_".
  static bool isValidModelVersion(std::string_view version);

  // The step's advisor event at time `at` (microseconds since 1970), or nothing when it breaks a
  // rule. The event has id 0; the event log numbers it.
  std::optional<Event> event(const RunID& runId, std::int64_t at) const;

  // The step an advisor event records, or nothing when the event is not a well-formed one.
  static std::optional<AdvisorStep> fromEvent(const Event& event);

  bool operator==(const AdvisorStep&) const = default;
};

// The prompt put to the on-device model to choose which suggestion to show first, and the reading
// of its answer. Without a prompt or a usable answer the rules' order stands.
namespace AdviceRanking {

inline constexpr std::size_t maxPromptBytes = 2000;
inline constexpr std::string_view noneAnswer = "none";
inline constexpr std::string_view instruction =
    "You order advice about the context window of a coding agent. Each line below is one suggestion: its id, then "
    "its signals as name=value. Pick the one suggestion that matters most to show first. Answer with its id only, "
    "or with none.";

// The prompt for these suggestions; nothing when one is a daemon act or the text would pass
// maxPromptBytes (it is never cut).
std::optional<std::string> prompt(const std::vector<ContextSuggestion>& suggestions);

// The offered suggestion the answer names, ignoring white space at both ends; never a daemon act.
std::optional<SuggestionID> pick(std::string_view answer, const std::vector<SuggestionID>& among);

// `first` at the head, then the other ids in their order; the list unchanged when `first` is
// absent or not in it.
std::vector<SuggestionID> order(const std::vector<SuggestionID>& ids, std::optional<SuggestionID> first);

}  // namespace AdviceRanking

}  // namespace nimbar

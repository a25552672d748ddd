#include "kit/guidance/advice_record.h"

#include <utility>

namespace nimbar {

AdviceRecord AdviceRecord::shown(std::string runId, const ContextSuggestion& suggestion, std::int64_t shownAt) {
  AdviceRecord r;
  r.runId = std::move(runId);
  r.suggestionId = suggestion.id;
  r.domain = nimbar::domain(suggestion.id);
  r.provider = AdviceProvider::rules;
  r.signals = suggestion.signals;
  r.shownAt = shownAt;
  if (suggestion.action) {
    if (const auto size = suggestion.action->contextSize()) {
      r.action = AdviceRecordAction::setContextSize;
      r.candidate = size;
    } else {
      r.action = AdviceRecordAction::compactNow;
    }
  }
  return r;
}

}  // namespace nimbar

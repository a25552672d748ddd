#include "kit/changes/change_set.h"

#include <limits>

namespace nimbar {

ChangeSetState deriveChangeSetState(std::span<const ChangeDecision> decisions) {
  bool waiting = false, applied = false;
  for (const auto d : decisions) {
    if (d == ChangeDecision::pending || d == ChangeDecision::held) waiting = true;
    else if (d == ChangeDecision::applied) applied = true;
  }
  if (waiting) return applied ? ChangeSetState::partial : ChangeSetState::pending;
  return applied ? ChangeSetState::applied : ChangeSetState::discarded;
}

RunChangeStatus runStatus(ChangeSetState state) {
  switch (state) {
    case ChangeSetState::pending: return RunChangeStatus::pending;
    case ChangeSetState::partial: return RunChangeStatus::partial;
    case ChangeSetState::applied: return RunChangeStatus::applied;
    case ChangeSetState::discarded: return RunChangeStatus::discarded;
  }
  return RunChangeStatus::pending;
}

RunChangeStatus runChangeStatus(std::span<const ChangeDecision> decisions) {
  if (decisions.empty()) return RunChangeStatus::none;
  return runStatus(deriveChangeSetState(decisions));
}

ChangeSetStats ChangeSetStats::counting(std::span<const Change> changes, std::optional<std::int64_t> addedLines,
                                        std::optional<std::int64_t> removedLines) {
  ChangeSetStats s;
  s.addedLines = addedLines;
  s.removedLines = removedLines;
  for (const auto& c : changes) {
    switch (c.kind) {
      case ChangeKind::added: ++s.added; break;
      case ChangeKind::modified: ++s.modified; break;
      case ChangeKind::modeChanged: ++s.modeChanged; break;
      case ChangeKind::deleted: ++s.deleted; break;
      case ChangeKind::renamed: ++s.renamed; break;
      case ChangeKind::typeChanged: ++s.typeChanged; break;
    }
    if (c.flags.contains(ChangeFlag::ignored)) ++s.ignored;
    if (c.flags.size() > (c.flags.contains(ChangeFlag::ignored) ? 1u : 0u)) ++s.flagged;
  }
  return s;
}

std::int64_t ChangeSetStats::total() const {
  // Counts read from JSON are outside values: the sum saturates instead of overflowing.
  std::int64_t sum = 0;
  for (const auto v : {added, modified, modeChanged, deleted, renamed, typeChanged}) {
    if (__builtin_add_overflow(sum, v, &sum))
      return v > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace nimbar

#include "kit/changes/change_set_listing.h"

#include <algorithm>

#include "kit/changes/change_path_display.h"

namespace nimbar {

ChangeRow::ChangeRow(Change change_, const std::optional<ChangeFirstSeen>& firstSeen)
    : change(std::move(change_)), displayPath(ChangePathDisplay::display(change.path)) {
  if (change.oldPath) displayOldPath = ChangePathDisplay::display(*change.oldPath);
  if (firstSeen) {
    firstSeenAt = firstSeen->ts;
    firstSeenTurn = firstSeen->turn;
  }
}

std::optional<NimbarError> ChangeSetRequest::limitViolation() const {
  if (limit >= 1 && limit <= maxLimit) return std::nullopt;
  return NimbarError(NimbarError::Code::invalidState, "A page holds 1 to " + std::to_string(maxLimit) + " changes.");
}

ChangeSetPage ChangeSetPage::of(ChangeSetSummary summary, std::span<const Change> read, std::int64_t limit,
                                const std::optional<std::map<std::string, ChangeFirstSeen>>& firstSeen) {
  ChangeSetPage page;
  page.summary = std::move(summary);
  const std::size_t take = limit <= 0 ? 0 : std::min(read.size(), static_cast<std::size_t>(limit));
  for (std::size_t i = 0; i < take; ++i) {
    std::optional<ChangeFirstSeen> seen;
    if (firstSeen) {
      if (const auto it = firstSeen->find(read[i].path); it != firstSeen->end()) seen = it->second;
    }
    page.rows.emplace_back(read[i], seen);
  }
  if (read.size() > take && !page.rows.empty()) page.nextAfter = page.rows.back().change.path;
  return page;
}

}  // namespace nimbar

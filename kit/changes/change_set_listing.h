// The messages that bring a run's change sets to the app one page at a time: the summary of a
// change set, its rows (a change with the display forms of its paths and when it was first seen),
// the page request and answer, and the reference that names one change set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/changes/change.h"
#include "kit/changes/change_set.h"
#include "kit/changes/undo_resume.h"
#include "kit/codec/record.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar {

struct ChangeSetWarning {
  static constexpr std::string_view incomplete = "The agent's last writes may be missing.";
};

struct ChangeSetSummary {
  ChangeSet changeSet;
  std::int64_t total = 0;
  std::optional<std::string> warning;
  std::vector<InterruptedApply> interrupted;
  std::optional<std::string> undoableApplyId;
  std::optional<bool> applicableLive;   // live change set only
  std::optional<std::int64_t> liveTurn;  // live change set only

  bool operator==(const ChangeSetSummary&) const = default;
};

constexpr auto recordOf(std::type_identity<ChangeSetSummary>) {
  using R = ChangeSetSummary;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("applicableLive", &R::applicableLive),
                          codec::field("changeSet", &R::changeSet),
                          codec::field("interrupted", &R::interrupted),
                          codec::field("liveTurn", &R::liveTurn),
                          codec::field("total", &R::total),
                          codec::field("undoableApplyId", &R::undoableApplyId),
                          codec::field("warning", &R::warning));
}

struct ChangeRow {
  Change change;
  std::string displayPath;
  std::optional<std::string> displayOldPath;
  std::optional<std::int64_t> firstSeenAt;
  std::optional<std::int64_t> firstSeenTurn;

  ChangeRow() = default;
  // The row of a change: display forms made from its paths, first-seen time and turn from the entry.
  ChangeRow(Change change, const std::optional<ChangeFirstSeen>& firstSeen);

  bool operator==(const ChangeRow&) const = default;
};

constexpr auto recordOf(std::type_identity<ChangeRow>) {
  using R = ChangeRow;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("change", &R::change),
                          codec::field("displayOldPath", &R::displayOldPath),
                          codec::field("displayPath", &R::displayPath),
                          codec::field("firstSeenAt", &R::firstSeenAt),
                          codec::field("firstSeenTurn", &R::firstSeenTurn));
}

struct ChangeSetRequest {
  static constexpr std::int64_t defaultLimit = 1000;
  static constexpr std::int64_t maxLimit = 5000;

  std::string runId;
  std::string changeSetId;
  std::optional<std::string> after;  // the previous page's nextAfter
  std::int64_t limit = defaultLimit;

  // The daemon's refusal of a page size outside 1 to maxLimit.
  std::optional<NimbarError> limitViolation() const;

  bool operator==(const ChangeSetRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<ChangeSetRequest>) {
  using R = ChangeSetRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("after", &R::after),
                          codec::field("changeSetId", &R::changeSetId),
                          codec::field("limit", &R::limit),
                          codec::field("runId", &R::runId));
}

struct ChangeSetPage {
  ChangeSetSummary summary;
  std::vector<ChangeRow> rows;  // ascending by the change's path
  std::optional<std::string> nextAfter;

  // One page from the changes read for it: at most limit + 1 of them in ascending path order, the
  // extra one only telling that more follow.
  static ChangeSetPage of(ChangeSetSummary summary, std::span<const Change> read, std::int64_t limit,
                          const std::optional<std::map<std::string, ChangeFirstSeen>>& firstSeen);

  bool operator==(const ChangeSetPage&) const = default;
};

constexpr auto recordOf(std::type_identity<ChangeSetPage>) {
  using R = ChangeSetPage;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("nextAfter", &R::nextAfter),
                          codec::field("rows", &R::rows),
                          codec::field("summary", &R::summary));
}

struct ChangeSetRef {
  std::string runId;
  std::string changeSetId;

  bool operator==(const ChangeSetRef&) const = default;
};

constexpr auto recordOf(std::type_identity<ChangeSetRef>) {
  return codec::record<ChangeSetRef>(codec::kPlainRules,
                                     codec::field("changeSetId", &ChangeSetRef::changeSetId),
                                     codec::field("runId", &ChangeSetRef::runId));
}

}  // namespace nimbar

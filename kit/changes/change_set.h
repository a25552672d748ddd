// Change sets and checkpoints: the review state of a change set with the two rules that derive it
// (and the run's change status) from the decisions on its changes, the checkpoint of a run's
// workspace, the counts of a change set with the per-path first-seen times, and the change set.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/changes/change.h"
#include "kit/codec/record.h"
#include "kit/foundation/identifiers.h"
#include "kit/vocab/run_state.h"

namespace nimbar {

enum class ChangeSetState : std::uint8_t { pending, partial, applied, discarded };

constexpr auto enumOf(std::type_identity<ChangeSetState>) {
  using enum ChangeSetState;
  return codec::enumeration<ChangeSetState>(
      "ChangeSetState", {{pending, "pending"}, {partial, "partial"}, {applied, "applied"}, {discarded, "discarded"}});
}

// The state the decisions give: waiting (pending or held) and applied marks decide it; no
// decisions at all give `discarded`.
ChangeSetState deriveChangeSetState(std::span<const ChangeDecision> decisions);
// The run's change status: `none` without decisions, else the status of the derived state.
RunChangeStatus runChangeStatus(std::span<const ChangeDecision> decisions);
// The run status that stands for a state, case for case by raw text.
RunChangeStatus runStatus(ChangeSetState state);

enum class CheckpointTrigger : std::uint8_t { runEnd, stop, turn, manual };

constexpr auto enumOf(std::type_identity<CheckpointTrigger>) {
  using enum CheckpointTrigger;
  return codec::enumeration<CheckpointTrigger>(
      "CheckpointTrigger", {{runEnd, "run-end"}, {stop, "stop"}, {turn, "turn"}, {manual, "manual"}});
}

struct Checkpoint {
  RunID runId;
  std::int64_t n = 0;
  std::int64_t ts = 0;
  CheckpointTrigger trigger = CheckpointTrigger::runEnd;
  bool complete = false;  // the guest confirmed it had flushed the agent's writes
  std::optional<std::string> path;

  bool operator==(const Checkpoint&) const = default;
};

constexpr auto recordOf(std::type_identity<Checkpoint>) {
  return codec::record<Checkpoint>(codec::kPlainRules,
                                   codec::field("complete", &Checkpoint::complete),
                                   codec::field("n", &Checkpoint::n),
                                   codec::field("path", &Checkpoint::path),
                                   codec::field("runId", &Checkpoint::runId),
                                   codec::field("trigger", &Checkpoint::trigger),
                                   codec::field("ts", &Checkpoint::ts));
}

struct ChangeFirstSeen {
  std::int64_t ts = 0;
  std::optional<std::int64_t> turn;

  bool operator==(const ChangeFirstSeen&) const = default;
};

constexpr auto recordOf(std::type_identity<ChangeFirstSeen>) {
  return codec::record<ChangeFirstSeen>(codec::kPlainRules,
                                        codec::field("ts", &ChangeFirstSeen::ts),
                                        codec::field("turn", &ChangeFirstSeen::turn));
}

struct ChangeSetStats {
  // The most entries writers put in `firstSeen`; reading does not enforce it.
  static constexpr std::size_t maxFirstSeen = 5000;

  std::int64_t added = 0;
  std::int64_t modified = 0;
  std::int64_t modeChanged = 0;
  std::int64_t deleted = 0;
  std::int64_t renamed = 0;
  std::int64_t typeChanged = 0;
  std::optional<std::int64_t> addedLines;
  std::optional<std::int64_t> removedLines;
  std::int64_t flagged = 0;  // changes with a flag other than `ignored`
  std::int64_t ignored = 0;
  std::optional<std::map<std::string, ChangeFirstSeen>> firstSeen;

  // The counts of a list of changes; their decisions play no part.
  static ChangeSetStats counting(std::span<const Change> changes, std::optional<std::int64_t> addedLines,
                                 std::optional<std::int64_t> removedLines);
  // The number of changes: the six kind counts added, saturating at the 64-bit bounds.
  std::int64_t total() const;

  bool operator==(const ChangeSetStats&) const = default;
};

constexpr auto recordOf(std::type_identity<ChangeSetStats>) {
  using R = ChangeSetStats;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("added", &R::added),
                          codec::field("addedLines", &R::addedLines),
                          codec::field("deleted", &R::deleted),
                          codec::field("firstSeen", &R::firstSeen),
                          codec::field("flagged", &R::flagged),
                          codec::field("ignored", &R::ignored),
                          codec::field("modeChanged", &R::modeChanged),
                          codec::field("modified", &R::modified),
                          codec::field("removedLines", &R::removedLines),
                          codec::field("renamed", &R::renamed),
                          codec::field("typeChanged", &R::typeChanged));
}

struct ChangeSet {
  static constexpr std::int64_t liveCheckpointN = 0;

  std::string id;  // "live-" + run id for the live set, else a lowercase UUID
  RunID runId;
  std::int64_t checkpointN = 0;
  ChangeSetState state = ChangeSetState::pending;
  bool incomplete = false;
  std::optional<ChangeSetStats> stats;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> decidedAt;

  bool isLive() const { return checkpointN == liveCheckpointN; }

  bool operator==(const ChangeSet&) const = default;
};

constexpr auto recordOf(std::type_identity<ChangeSet>) {
  using R = ChangeSet;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("checkpointN", &R::checkpointN),
                          codec::field("createdAt", &R::createdAt),
                          codec::field("decidedAt", &R::decidedAt),
                          codec::field("id", &R::id),
                          codec::field("incomplete", &R::incomplete),
                          codec::field("runId", &R::runId),
                          codec::field("state", &R::state),
                          codec::field("stats", &R::stats));
}

}  // namespace nimbar

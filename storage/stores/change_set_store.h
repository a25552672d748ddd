// The change-set store: a run's checkpoints, the change sets made from them with one `changes`
// row per path, the live change set of a running run (checkpoint number 0, replaced whole at each
// refresh), decisions and applies. Functions of an open connection inside the caller's access;
// none opens a transaction, so a failure part-way is undone by the caller's write as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/changes/apply.h"
#include "kit/changes/change.h"
#include "kit/changes/change_set.h"
#include "kit/foundation/identifiers.h"
#include "storage/db/connection.h"

namespace nimbar::storage {

void insertCheckpoint(Connection& c, const Checkpoint& checkpoint);
std::optional<Checkpoint> checkpoint(Connection& c, const RunID& runId, std::int64_t n);
// notFound "The checkpoint <n> of run <id> does not exist."
void markCheckpointComplete(Connection& c, const RunID& runId, std::int64_t n);

// Stores the set with its state and decision time derived from the changes' decisions, the changes
// under the set's id, and the run's change status. Returns the set as stored.
ChangeSet insertChangeSet(Connection& c, ChangeSet set, const std::vector<Change>& changes,
                          std::int64_t batchSize = 1000);
// Replaces the run's live set with one made of `rows`, carrying the first-seen times of paths
// still changed and adding new ones up to 5000 in NFC order, and appends the live-changes event.
// None (nothing written) when the run is missing, not running, or has a checkpoint change set.
std::optional<ChangeSet> replaceLiveChangeSet(Connection& c, const RunID& runId, const std::string& id,
                                              const std::vector<Change>& rows, std::optional<std::int64_t> turn,
                                              std::int64_t at);
// Oldest first (createdAt, then id).
std::vector<ChangeSet> changeSets(Connection& c, const RunID& runId);
void deleteLiveChangeSets(Connection& c, const RunID& runId);
// Removes the live sets of every run not in `running` (and those whose run id does not parse).
std::int64_t removeStaleLiveChangeSets(Connection& c, const std::set<RunID>& running);
// Moves the live set's first-seen times of the paths `into` shares into its stats, then drops the
// live sets.
void carryLiveFirstSeen(Connection& c, const RunID& runId, const std::string& into);
std::optional<ChangeSet> changeSet(Connection& c, std::string_view id);
// A page by key: paths after `after`, in path order.
std::vector<Change> changes(Connection& c, std::string_view changesetId, const std::optional<std::string>& after,
                            std::int64_t limit);
std::int64_t changeCount(Connection& c, std::string_view changesetId);
// Sets each path's decision, then re-derives the set's state, decision time and the run's change
// status from all its decisions.
ChangeSet setDecisions(Connection& c, std::string_view changesetId, const std::vector<std::string>& paths,
                       ChangeDecision to, std::int64_t at);

void insertApply(Connection& c, const Apply& apply);
std::optional<Apply> apply(Connection& c, std::string_view id);
// notFound for a missing apply, invalidState "The apply <id> is already undone."
void setApplyUndone(Connection& c, std::string_view id, std::int64_t at);
// The newest apply not undone (ts, then id, descending).
std::optional<Apply> latestApply(Connection& c, const RunID& runId);

}  // namespace nimbar::storage

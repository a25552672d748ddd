// The statements on the runs table: insert, fetch, pages, state moves over RunState's moves,
// column updates (VM, exit, image, label, agent session, disk use, clean-up time) and the two
// questions the coordinator asks. Each is a function of an open connection and runs inside the
// caller's one read or write access; none opens a transaction of its own. A write that tests a
// row and then changes it relies on running inside that one write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/foundation/identifiers.h"
#include "kit/run/run.h"
#include "storage/db/connection.h"

namespace nimbar::storage {

// A run's measured disk totals.
struct RunDiskUse {
  std::int64_t bytes = 0;
  std::int64_t apparentBytes = 0;
  bool operator==(const RunDiskUse&) const = default;
};

// The run record's two columns that guard storing a measure, as they were when it began.
struct RunDiskStamp {
  std::optional<std::int64_t> cleanedAt;
  std::optional<std::int64_t> diskMeasuredAt;
  bool operator==(const RunDiskStamp&) const = default;
};

// Fails with the access layer's constraint error when the id is stored already.
void insertRun(Connection& c, const Run& run);
std::optional<Run> run(Connection& c, const RunID& id);

// Moves the run to `to` when RunState allows it (invalidState "The run <id> cannot move from <a>
// to <b>." otherwise); an absent time keeps the stored one.
void updateRunState(Connection& c, const RunID& id, RunState to, std::optional<std::int64_t> startedAt,
                    std::optional<std::int64_t> endedAt);
void setRunVM(Connection& c, const RunID& id, const VMID& vmId);
void setRunExit(Connection& c, const RunID& id, std::int64_t exitCode, std::int64_t endedAt);
// An absent version or digest clears a stored one.
void setRunImage(Connection& c, const RunID& id, const AnyImageID& imageId, std::optional<std::int64_t> version,
                 const std::optional<std::string>& digest);
// `title`: not given (nullopt), given as none (clears it) or given as text. With nothing to set it
// only checks that the run exists.
void setRunLabel(Connection& c, const RunID& id, const std::optional<std::optional<std::string>>& title,
                 std::optional<bool> pinned);
// invalidState "The agent session id is not valid." unless a lowercase UUID text.
void setRunAgentSession(Connection& c, const RunID& id, const std::string& sessionId);
void setRunDiskUse(Connection& c, const RunID& id, const RunDiskUse& use, std::int64_t measuredAt);
// Stores only while the run still holds the stamp's cleanedAt and diskMeasuredAt (NULL matching
// NULL); false when another clean-up or measure came between. notFound for a missing run.
bool setRunDiskUse(Connection& c, const RunID& id, const RunDiskUse& use, std::int64_t measuredAt,
                   const RunDiskStamp& ifUnchangedSince);
void setRunCleanedAt(Connection& c, const RunID& id, std::int64_t at);

// A run of the same project and agent whose id sorts after this one, whatever its state.
bool hasNewerRun(Connection& c, const Run& than);
// Queued, starting, running and paused runs, oldest first.
std::vector<Run> activeRuns(Connection& c);
std::vector<Run> runsLeftActive(Connection& c);
// Newest first; `before` (excluded) need not exist. A limit below 1 gives no rows.
std::vector<Run> runs(Connection& c, std::int64_t limit, const std::optional<RunID>& before = std::nullopt);

}  // namespace nimbar::storage

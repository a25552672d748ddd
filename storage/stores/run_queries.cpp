#include "storage/stores/run_queries.h"

#include <string_view>

#include "kit/codec/enum_table.h"
#include "kit/foundation/nimbar_error.h"
#include "storage/rows/run_rows.h"

namespace nimbar::storage {
namespace {

NimbarError missing(const RunID& id) {
  return NimbarError(NimbarError::Code::notFound, "The run " + id.rawValue() + " does not exist.");
}

// "UPDATE runs SET <assignments> WHERE id = ?"; no changed row means no such run (SQLite counts
// a matched row as changed even when its values stay).
void updateColumns(Connection& c, const RunID& id, std::string_view assignments, const Arguments& values) {
  const std::string sql = "UPDATE runs SET " + std::string(assignments) + " WHERE id = ?";
  if (c.execute(sql, values, id.rawValue()) == 0) throw missing(id);
}

}  // namespace

void insertRun(Connection& c, const Run& r) { c.insert(runRows, r); }

std::optional<Run> run(Connection& c, const RunID& id) { return c.fetch(runRows, id.rawValue()); }

void updateRunState(Connection& c, const RunID& id, RunState to, std::optional<std::int64_t> startedAt,
                    std::optional<std::int64_t> endedAt) {
  const std::optional<Run> current = run(c, id);
  if (!current) throw missing(id);
  if (!canMove(current->state, to)) {
    throw NimbarError(NimbarError::Code::invalidState, "The run " + id.rawValue() + " cannot move from " +
                                                           std::string(enumText(current->state)) + " to " +
                                                           std::string(enumText(to)) + ".");
  }
  c.execute(
      "UPDATE runs SET state = ?,\n    startedAt = COALESCE(?, startedAt),\n    endedAt = COALESCE(?, endedAt)\n"
      "WHERE id = ?",
      enumText(to), startedAt, endedAt, id.rawValue());
}

void setRunVM(Connection& c, const RunID& id, const VMID& vmId) {
  updateColumns(c, id, "vmId = ?", Arguments().add(vmId.rawValue()));
}

void setRunExit(Connection& c, const RunID& id, std::int64_t exitCode, std::int64_t endedAt) {
  updateColumns(c, id, "exitCode = ?, endedAt = ?", Arguments().add(exitCode).add(endedAt));
}

void setRunImage(Connection& c, const RunID& id, const AnyImageID& imageId, std::optional<std::int64_t> version,
                 const std::optional<std::string>& digest) {
  updateColumns(c, id, "imageId = ?, imageVersion = ?, imageDigest = ?", Arguments().add(imageId.rawValue()).add(version).add(digest));
}

void setRunLabel(Connection& c, const RunID& id, const std::optional<std::optional<std::string>>& title,
                 std::optional<bool> pinned) {
  std::string assignments;
  Arguments values;
  if (title) {
    assignments = "title = ?";
    values.add(*title);
  }
  if (pinned) {
    if (!assignments.empty()) assignments += ", ";
    assignments += "pinned = ?";
    values.add(std::int64_t{*pinned ? 1 : 0});
  }
  if (assignments.empty()) {
    if (!run(c, id)) throw missing(id);
    return;
  }
  updateColumns(c, id, assignments, values);
}

void setRunAgentSession(Connection& c, const RunID& id, const std::string& sessionId) {
  if (!AgentSessionId::isValid(sessionId)) {
    throw NimbarError(NimbarError::Code::invalidState, "The agent session id is not valid.");
  }
  updateColumns(c, id, "agentSessionId = ?", Arguments().add(sessionId));
}

void setRunDiskUse(Connection& c, const RunID& id, const RunDiskUse& use, std::int64_t measuredAt) {
  updateColumns(c, id, "diskBytes = ?, diskApparentBytes = ?, diskMeasuredAt = ?",
                Arguments().add(use.bytes).add(use.apparentBytes).add(measuredAt));
}

bool setRunDiskUse(Connection& c, const RunID& id, const RunDiskUse& use, std::int64_t measuredAt,
                   const RunDiskStamp& stamp) {
  const std::int64_t changed = c.execute(
      "UPDATE runs SET diskBytes = ?, diskApparentBytes = ?, diskMeasuredAt = ?\n"
      "WHERE id = ? AND cleanedAt IS ? AND diskMeasuredAt IS ?",
      use.bytes, use.apparentBytes, measuredAt, id.rawValue(), stamp.cleanedAt, stamp.diskMeasuredAt);
  if (changed > 0) return true;
  if (!run(c, id)) throw missing(id);
  return false;
}

void setRunCleanedAt(Connection& c, const RunID& id, std::int64_t at) {
  updateColumns(c, id, "cleanedAt = ?", Arguments().add(at));
}

bool hasNewerRun(Connection& c, const Run& than) {
  return c.query("SELECT EXISTS (\n    SELECT 1 FROM runs WHERE projectId = ? AND agentId = ? AND id > ?)",
                 than.projectId, than.agentId, than.id.rawValue())
             .int64()
             .value_or(0) != 0;
}

std::vector<Run> activeRuns(Connection& c) {
  return c.query("SELECT * FROM runs WHERE state IN ('queued', 'starting', 'running', 'paused')\nORDER BY id")
      .all(readRun);
}

std::vector<Run> runsLeftActive(Connection& c) { return activeRuns(c); }

std::vector<Run> runs(Connection& c, std::int64_t limit, const std::optional<RunID>& before) {
  // SQLite reads a negative LIMIT as no limit at all.
  if (limit <= 0) return {};
  if (before) return c.query("SELECT * FROM runs WHERE id < ? ORDER BY id DESC LIMIT ?", before->rawValue(), limit).all(readRun);
  return c.query("SELECT * FROM runs ORDER BY id DESC LIMIT ?", limit).all(readRun);
}

}  // namespace nimbar::storage

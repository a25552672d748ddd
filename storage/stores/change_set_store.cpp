#include "storage/stores/change_set_store.h"

#include <algorithm>
#include <map>

#include "kit/activity/event.h"
#include "kit/codec/enum_table.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/unicode/unicode.h"
#include "storage/events/event_log.h"
#include "storage/rows/stored_column.h"
#include "storage/stores/change_rows.h"
#include "storage/stores/run_queries.h"

namespace nimbar::storage {
namespace {

NimbarError notFound(std::string message) { return NimbarError(NimbarError::Code::notFound, std::move(message)); }

bool anyOpen(const std::vector<ChangeDecision>& decisions) {
  return std::any_of(decisions.begin(), decisions.end(),
                     [](ChangeDecision d) { return d == ChangeDecision::pending || d == ChangeDecision::held; });
}

// Absent while a decision is open; else the time the set holds, or `fallback` when it holds none.
std::optional<std::int64_t> decisionTime(const std::vector<ChangeDecision>& decisions,
                                         std::optional<std::int64_t> held, std::int64_t fallback) {
  if (anyOpen(decisions)) return std::nullopt;
  return held ? held : std::optional<std::int64_t>(fallback);
}

void setRunChangeStatus(Connection& c, const RunID& runId, RunChangeStatus status) {
  if (c.execute("UPDATE runs SET changeStatus = ? WHERE id = ?", enumText(status), runId.rawValue()) == 0) {
    throw notFound("The run " + runId.rawValue() + " does not exist.");
  }
}

void deleteSet(Connection& c, const std::string& id) {
  c.execute("DELETE FROM changes WHERE changesetId = ?", id);
  c.execute("DELETE FROM changesets WHERE id = ?", id);
}

void insertChanges(Connection& c, const std::string& setId, const std::vector<Change>& changes) {
  for (Change change : changes) {
    change.changesetId = setId;
    c.insert(changeRows, change);
  }
}

std::map<std::string, ChangeFirstSeen> firstSeenOf(const std::optional<ChangeSet>& set) {
  if (!set || !set->stats || !set->stats->firstSeen) return {};
  return *set->stats->firstSeen;
}

std::optional<ChangeSet> firstLive(const std::vector<ChangeSet>& sets) {
  for (const ChangeSet& s : sets) {
    if (s.isLive()) return s;
  }
  return std::nullopt;
}

}  // namespace

void insertCheckpoint(Connection& c, const Checkpoint& checkpoint) { c.insert(checkpointRows, checkpoint); }

std::optional<Checkpoint> checkpoint(Connection& c, const RunID& runId, std::int64_t n) {
  return c.fetch(checkpointRows, runId.rawValue(), n);
}

void markCheckpointComplete(Connection& c, const RunID& runId, std::int64_t n) {
  if (c.execute("UPDATE checkpoints SET complete = 1 WHERE runId = ? AND n = ?", runId.rawValue(), n) == 0) {
    throw notFound("The checkpoint " + std::to_string(n) + " of run " + runId.rawValue() + " does not exist.");
  }
}

ChangeSet insertChangeSet(Connection& c, ChangeSet set, const std::vector<Change>& changes, std::int64_t batchSize) {
  std::vector<ChangeDecision> decisions;
  decisions.reserve(changes.size());
  for (const Change& change : changes) decisions.push_back(change.decision);
  set.state = deriveChangeSetState(decisions);
  set.decidedAt = decisionTime(decisions, set.decidedAt, set.createdAt);
  c.insert(changeSetRows, set);
  // Slices only group the loop; each change is its own insert.
  const std::size_t slice = static_cast<std::size_t>(std::max<std::int64_t>(batchSize, 1));
  for (std::size_t start = 0; start < changes.size(); start += slice) {
    const std::size_t end = std::min(changes.size(), start + std::min(slice, changes.size() - start));
    insertChanges(c, set.id, std::vector<Change>(changes.begin() + static_cast<std::ptrdiff_t>(start),
                                                 changes.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  setRunChangeStatus(c, set.runId, runChangeStatus(decisions));
  return set;
}

std::optional<ChangeSet> replaceLiveChangeSet(Connection& c, const RunID& runId, const std::string& id,
                                              const std::vector<Change>& rows, std::optional<std::int64_t> turn,
                                              std::int64_t at) {
  const std::optional<Run> owner = run(c, runId);
  if (!owner || owner->state != RunState::running) return std::nullopt;
  const std::vector<ChangeSet> sets = changeSets(c, runId);
  if (std::any_of(sets.begin(), sets.end(), [](const ChangeSet& s) { return !s.isLive(); })) return std::nullopt;

  // Paths in NFC order: composed and decomposed spellings of one name sort alike.
  std::vector<std::pair<std::string, const std::string*>> ordered;
  ordered.reserve(rows.size());
  for (const Change& row : rows) ordered.emplace_back(unicode::toNFC(row.path).value_or(row.path), &row.path);
  std::sort(ordered.begin(), ordered.end());

  std::map<std::string, ChangeFirstSeen> seen = firstSeenOf(firstLive(sets));
  std::map<std::string, ChangeFirstSeen> kept;
  for (const auto& [key, path] : ordered) {
    if (const auto it = seen.find(*path); it != seen.end()) kept.insert(*it);
  }
  for (const auto& [key, path] : ordered) {
    if (kept.contains(*path)) continue;
    if (kept.size() >= ChangeSetStats::maxFirstSeen) break;
    kept.emplace(*path, ChangeFirstSeen{at, turn});
  }

  deleteLiveChangeSets(c, runId);

  ChangeSetStats stats = ChangeSetStats::counting(rows, std::nullopt, std::nullopt);
  stats.firstSeen = std::move(kept);
  std::vector<ChangeDecision> decisions;
  for (const Change& row : rows) decisions.push_back(row.decision);
  ChangeSet set;
  set.id = id;
  set.runId = runId;
  set.checkpointN = ChangeSet::liveCheckpointN;
  set.state = deriveChangeSetState(decisions);
  set.incomplete = false;
  set.stats = std::move(stats);
  set.createdAt = at;
  c.insert(changeSetRows, set);
  insertChanges(c, id, rows);

  const std::string files = std::to_string(rows.size());
  RecordJSON::Object attrs{{"live", RecordJSON("true")}, {"files", RecordJSON(files)}, {"changeSet", RecordJSON(id)}};
  if (turn) attrs.emplace("turn", RecordJSON(std::to_string(*turn)));
  Event event;
  event.runId = runId;
  event.ts = at;
  event.kind = EventKind::checkpoint;
  event.source = EventSource::hostShare;
  event.trust = Trust::host;
  event.summary = "Live changes: " + files + " files";
  event.status = EventStatus::ok;
  event.attrs = RecordJSON(std::move(attrs));
  appendEvent(c, std::move(event), std::nullopt);
  return set;
}

std::vector<ChangeSet> changeSets(Connection& c, const RunID& runId) {
  return c.query("SELECT * FROM changesets WHERE runId = ? ORDER BY createdAt, id", runId.rawValue()).all(readChangeSet);
}

void deleteLiveChangeSets(Connection& c, const RunID& runId) {
  std::vector<std::string> ids;
  c.query("SELECT id FROM changesets WHERE runId = ? AND checkpointN = ?", runId.rawValue(), ChangeSet::liveCheckpointN)
      .each([&](const Row& row) { ids.push_back(row.text("id")); });
  for (const std::string& id : ids) deleteSet(c, id);
}

std::int64_t removeStaleLiveChangeSets(Connection& c, const std::set<RunID>& running) {
  std::vector<std::string> stale;
  c.query("SELECT id, runId FROM changesets WHERE checkpointN = ?", ChangeSet::liveCheckpointN).each([&](const Row& row) {
    const std::optional<RunID> owner = RunID::fromRawValue(row.text("runId"));
    if (!owner || !running.contains(*owner)) stale.push_back(row.text("id"));
  });
  for (const std::string& id : stale) deleteSet(c, id);
  return static_cast<std::int64_t>(stale.size());
}

void carryLiveFirstSeen(Connection& c, const RunID& runId, const std::string& into) {
  const std::optional<ChangeSet> live = firstLive(changeSets(c, runId));
  if (!live) return;
  const std::optional<ChangeSet> target = changeSet(c, into);
  if (!target || target->isLive()) return;
  std::set<std::string> paths;
  c.query("SELECT path FROM changes WHERE changesetId = ?", into).each([&](const Row& row) { paths.insert(row.text("path")); });
  std::map<std::string, ChangeFirstSeen> kept;
  for (const auto& entry : firstSeenOf(live)) {
    if (paths.contains(entry.first)) kept.insert(entry);
  }
  if (!kept.empty()) {
    ChangeSetStats stats = target->stats.value_or(ChangeSetStats{});
    stats.firstSeen = std::move(kept);
    c.execute("UPDATE changesets SET stats = ? WHERE id = ?", StoredColumn::json(stats, "stats"), into);
  }
  deleteLiveChangeSets(c, runId);
}

std::optional<ChangeSet> changeSet(Connection& c, std::string_view id) { return c.fetch(changeSetRows, id); }

std::vector<Change> changes(Connection& c, std::string_view changesetId, const std::optional<std::string>& after,
                            std::int64_t limit) {
  if (after) {
    return c.query("SELECT * FROM changes WHERE changesetId = ? AND path > ?\nORDER BY path LIMIT ?", changesetId, *after,
                   limit)
        .all(readChange);
  }
  return c.query("SELECT * FROM changes WHERE changesetId = ? ORDER BY path LIMIT ?", changesetId, limit).all(readChange);
}

std::int64_t changeCount(Connection& c, std::string_view changesetId) {
  return c.query("SELECT COUNT(*) FROM changes WHERE changesetId = ?", changesetId).int64().value_or(0);
}

ChangeSet setDecisions(Connection& c, std::string_view changesetId, const std::vector<std::string>& paths,
                       ChangeDecision to, std::int64_t at) {
  std::optional<ChangeSet> set = changeSet(c, changesetId);
  if (!set) throw notFound("The change set " + std::string(changesetId) + " does not exist.");
  for (const std::string& path : paths) {
    if (c.execute("UPDATE changes SET decision = ? WHERE changesetId = ? AND path = ?", enumText(to), changesetId, path) == 0) {
      throw notFound("The change set " + std::string(changesetId) + " has no change for the path " + path + ".");
    }
  }
  std::vector<ChangeDecision> decisions;
  c.query("SELECT DISTINCT decision FROM changes WHERE changesetId = ?", changesetId).each([&](const Row& row) {
    if (const auto d = enumFrom<ChangeDecision>(row.text("decision"))) decisions.push_back(*d);
  });
  set->state = deriveChangeSetState(decisions);
  set->decidedAt = decisionTime(decisions, set->decidedAt, at);
  c.execute("UPDATE changesets SET state = ?, decidedAt = ? WHERE id = ?", enumText(set->state), set->decidedAt,
            changesetId);
  setRunChangeStatus(c, set->runId, runChangeStatus(decisions));
  return *set;
}

void insertApply(Connection& c, const Apply& a) { c.insert(applyRows, a); }

std::optional<Apply> apply(Connection& c, std::string_view id) { return c.fetch(applyRows, id); }

void setApplyUndone(Connection& c, std::string_view id, std::int64_t at) {
  const std::optional<Apply> found = apply(c, id);
  if (!found) throw notFound("The apply " + std::string(id) + " does not exist.");
  if (found->undoneAt) {
    throw NimbarError(NimbarError::Code::invalidState, "The apply " + std::string(id) + " is already undone.");
  }
  c.execute("UPDATE applies SET undoneAt = ? WHERE id = ?", at, id);
}

std::optional<Apply> latestApply(Connection& c, const RunID& runId) {
  return c.query("SELECT * FROM applies WHERE runId = ? AND undoneAt IS NULL\nORDER BY ts DESC, id DESC LIMIT 1",
                 runId.rawValue())
      .one(readApply);
}

}  // namespace nimbar::storage

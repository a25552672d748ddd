#include "storage/stores/change_rows.h"

#include "storage/rows/stored_column.h"

namespace nimbar::storage {

Checkpoint readCheckpoint(const Row& row) {
  Checkpoint c;
  c.runId = StoredColumn::runId(row, "runId");
  c.n = row.int64("n");
  c.ts = row.int64("ts");
  c.trigger = StoredColumn::raw<CheckpointTrigger>(row, "trigger");
  c.complete = StoredColumn::boolean(row, "complete");
  c.path = row.optionalText("path");
  return c;
}

void writeCheckpoint(const Checkpoint& c, Columns& columns) {
  columns.put("runId", c.runId.rawValue())
      .put("n", c.n)
      .put("ts", c.ts)
      .put("trigger", enumText(c.trigger))
      .put("complete", c.complete)
      .put("path", c.path);
}

ChangeSet readChangeSet(const Row& row) {
  ChangeSet s;
  s.runId = StoredColumn::runId(row, "runId");
  s.id = row.text("id");
  s.checkpointN = row.int64("checkpointN");
  s.state = StoredColumn::raw<ChangeSetState>(row, "state");
  s.incomplete = StoredColumn::boolean(row, "incomplete");
  s.stats = StoredColumn::json<ChangeSetStats>(row, "stats");
  s.createdAt = row.int64("createdAt");
  s.decidedAt = row.optionalInt64("decidedAt");
  return s;
}

void writeChangeSet(const ChangeSet& s, Columns& columns) {
  columns.put("id", s.id)
      .put("runId", s.runId.rawValue())
      .put("checkpointN", s.checkpointN)
      .put("state", enumText(s.state))
      .put("incomplete", s.incomplete)
      .put("stats", StoredColumn::json(s.stats, "stats"))
      .put("createdAt", s.createdAt)
      .put("decidedAt", s.decidedAt);
}

Change readChange(const Row& row) {
  const std::optional<ChangeExtras> extras = StoredColumn::json<ChangeExtras>(row, "flags");
  Change c;
  if (extras && extras->flags) {
    for (const std::string& text : *extras->flags) {
      const std::optional<ChangeFlag> flag = enumFrom<ChangeFlag>(text);
      if (!flag) throw StoredColumn::invalid(row, "flags", "holds the unknown flag \"" + text + "\"");
      c.flags.insert(*flag);
    }
  }
  c.changesetId = row.text("changesetId");
  c.path = row.text("path");
  c.kind = StoredColumn::raw<ChangeKind>(row, "kind");
  if (extras) {
    c.oldPath = extras->oldPath;
    c.reason = extras->reason;
  }
  c.baseHash = row.optionalText("baseHash");
  c.agentHash = row.optionalText("agentHash");
  c.mode = row.optionalInt64("mode");
  c.decision = StoredColumn::raw<ChangeDecision>(row, "decision");
  return c;
}

void writeChange(const Change& c, Columns& columns) {
  std::optional<std::string> extras;
  if (!c.flags.empty() || c.oldPath || c.reason) {
    ChangeExtras e{std::nullopt, c.oldPath, c.reason};
    if (!c.flags.empty()) {
      // The set orders flags by raw text already.
      e.flags.emplace();
      for (const ChangeFlag flag : c.flags) e.flags->emplace_back(enumText(flag));
    }
    extras = StoredColumn::json(e, "flags");
  }
  columns.put("changesetId", c.changesetId)
      .put("path", c.path)
      .put("kind", enumText(c.kind))
      .put("flags", extras)
      .put("baseHash", c.baseHash)
      .put("agentHash", c.agentHash)
      .put("mode", c.mode)
      .put("decision", enumText(c.decision));
}

Apply readApply(const Row& row) {
  Apply a;
  a.runId = StoredColumn::runId(row, "runId");
  a.id = row.text("id");
  a.changesetId = row.text("changesetId");
  a.mode = StoredColumn::raw<ApplyMode>(row, "mode");
  a.ts = row.int64("ts");
  a.files = StoredColumn::json<std::vector<ApplyFileEntry>>(row, "files").value_or(std::vector<ApplyFileEntry>{});
  a.undoneAt = row.optionalInt64("undoneAt");
  return a;
}

void writeApply(const Apply& a, Columns& columns) {
  columns.put("id", a.id)
      .put("runId", a.runId.rawValue())
      .put("changesetId", a.changesetId)
      .put("mode", enumText(a.mode))
      .put("ts", a.ts)
      .put("files", StoredColumn::json(a.files, "files"))
      .put("undoneAt", a.undoneAt);
}

}  // namespace nimbar::storage

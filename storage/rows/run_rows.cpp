#include "storage/rows/run_rows.h"

#include <string>
#include <vector>

#include "storage/rows/stored_column.h"

namespace nimbar::storage {

// Columns are read in a fixed order (ids first) so that the first failing column decides the error.
Run readRun(const Row& row) {
  Run r;
  r.id = StoredColumn::runId(row, "id");
  r.imageId = StoredColumn::optionalImageId(row, "imageId");
  if (auto vm = row.optionalText("vmId")) r.vmId = VMID(std::move(*vm));
  r.guestUser = GuestUser(row.text("guestUser"));
  r.projectId = row.text("projectId");
  r.agentId = row.text("agentId");
  r.agentVersion = row.optionalText("agentVersion");
  r.state = StoredColumn::raw<RunState>(row, "state");
  r.exitCode = row.optionalInt64("exitCode");
  r.startedAt = row.optionalInt64("startedAt");
  r.endedAt = row.optionalInt64("endedAt");
  r.cwd = row.text("cwd");
  r.argv = StoredColumn::json<std::vector<std::string>>(row, "argv").value_or(std::vector<std::string>{});
  r.imageVersion = row.optionalInt64("imageVersion");
  r.imageDigest = row.optionalText("imageDigest");
  r.profile = row.optionalText("profile").value_or("");
  r.filesystemMode = StoredColumn::raw<FilesystemMode>(row, "filesystemMode");
  r.guestUid = row.optionalInt64("guestUid");
  r.guestPrivileged = StoredColumn::boolean(row, "guestPrivileged");
  r.networkMode = StoredColumn::raw<NetworkMode>(row, "networkMode");
  r.changeApply = StoredColumn::rawIfPresent<ChangeApplyMode>(row, "changeApply");
  r.changeStatus = StoredColumn::raw<RunChangeStatus>(row, "changeStatus");
  r.snapshotTaken = StoredColumn::boolean(row, "snapshotTaken");
  r.effectiveConfig = StoredColumn::json<RecordJSON>(row, "effectiveConfig");
  r.configOrigins = StoredColumn::json<RecordJSON>(row, "configOrigins");
  r.configHash = row.optionalText("configHash");
  r.coverage = StoredColumn::json<RecordJSON>(row, "coverage");
  r.gapCount = row.int64("gapCount");
  r.chainHead = row.optionalText("chainHead");
  r.stats = StoredColumn::json<RecordJSON>(row, "stats");
  r.title = row.optionalText("title");
  r.pinned = StoredColumn::boolean(row, "pinned");
  r.resumeOf = row.optionalText("resumeOf");
  r.agentSessionId = row.optionalText("agentSessionId");
  r.diskBytes = row.optionalInt64("diskBytes");
  r.diskApparentBytes = row.optionalInt64("diskApparentBytes");
  r.diskMeasuredAt = row.optionalInt64("diskMeasuredAt");
  r.cleanedAt = row.optionalInt64("cleanedAt");
  return r;
}

void writeRun(const Run& r, Columns& c) {
  c.put("id", r.id.rawValue())
      .put("projectId", r.projectId)
      .put("agentId", r.agentId)
      .put("agentVersion", r.agentVersion)
      .put("vmId", r.vmId ? std::optional<std::string>(r.vmId->rawValue()) : std::nullopt)
      .put("state", enumText(r.state))
      .put("exitCode", r.exitCode)
      .put("startedAt", r.startedAt)
      .put("endedAt", r.endedAt)
      .put("cwd", r.cwd)
      .put("argv", StoredColumn::json(r.argv, "argv"))
      .put("imageId", r.imageId ? std::optional<std::string>(r.imageId->rawValue()) : std::nullopt)
      .put("imageVersion", r.imageVersion)
      .put("imageDigest", r.imageDigest)
      .put("profile", r.profile)
      .put("filesystemMode", enumText(r.filesystemMode))
      .put("guestUser", r.guestUser.name)
      .put("guestUid", r.guestUid)
      .put("guestPrivileged", r.guestPrivileged)
      .put("networkMode", enumText(r.networkMode))
      .put("changeApply", r.changeApply ? std::optional<std::string>(enumText(*r.changeApply)) : std::nullopt)
      .put("changeStatus", enumText(r.changeStatus))
      .put("snapshotTaken", r.snapshotTaken)
      .put("effectiveConfig", StoredColumn::json(r.effectiveConfig, "effectiveConfig"))
      .put("configOrigins", StoredColumn::json(r.configOrigins, "configOrigins"))
      .put("configHash", r.configHash)
      .put("coverage", StoredColumn::json(r.coverage, "coverage"))
      .put("gapCount", r.gapCount)
      .put("chainHead", r.chainHead)
      .put("stats", StoredColumn::json(r.stats, "stats"))
      .put("title", r.title)
      .put("pinned", r.pinned)
      .put("resumeOf", r.resumeOf)
      .put("agentSessionId", r.agentSessionId)
      .put("diskBytes", r.diskBytes)
      .put("diskApparentBytes", r.diskApparentBytes)
      .put("diskMeasuredAt", r.diskMeasuredAt)
      .put("cleanedAt", r.cleanedAt);
}

}  // namespace nimbar::storage

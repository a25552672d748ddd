#include "storage/rows/image_rows.h"

#include <string_view>

#include "storage/rows/stored_column.h"

namespace nimbar::storage {
namespace {

constexpr std::string_view kNoProfile = "null";

}  // namespace

Image readImage(const Row& row) {
  Image i;
  i.id = row.text("id");
  i.kind = StoredColumn::raw<ImageKind>(row, "kind");
  i.baseDefinition = row.optionalText("baseDefinition");
  i.projectId = row.optionalText("projectId");
  i.agentId = row.optionalText("agentId");
  i.guest = StoredColumn::raw<GuestOS>(row, "guest");
  i.version = row.int64("version");
  i.imageKey = row.text("imageKey");
  i.digest = row.optionalText("digest");
  i.baseImageId = row.optionalText("baseImageId");
  i.configSchema = row.optionalInt64("configSchema");
  i.configHash = row.optionalText("configHash");
  i.state = StoredColumn::raw<ImageState>(row, "state");
  i.current = StoredColumn::boolean(row, "current");
  i.path = row.text("path");
  i.sizeBytes = row.optionalInt64("sizeBytes");
  i.builtAt = row.optionalInt64("builtAt");
  i.buildId = row.optionalText("buildId");
  i.manifest = StoredColumn::json<RecordJSON>(row, "manifest");
  return i;
}

void writeImage(const Image& i, Columns& c) {
  c.put("id", i.id)
      .put("kind", enumText(i.kind))
      .put("baseDefinition", i.baseDefinition)
      .put("projectId", i.projectId)
      .put("agentId", i.agentId)
      .put("guest", enumText(i.guest))
      .put("version", i.version)
      .put("imageKey", i.imageKey)
      .put("digest", i.digest)
      .put("baseImageId", i.baseImageId)
      .put("configSchema", i.configSchema)
      .put("configHash", i.configHash)
      .put("state", enumText(i.state))
      .put("current", i.current)
      .put("path", i.path)
      .put("sizeBytes", i.sizeBytes)
      .put("builtAt", i.builtAt)
      .put("buildId", i.buildId)
      .put("manifest", StoredColumn::json(i.manifest, "manifest"));
}

ImageBuild readImageBuild(const Row& row) {
  ImageBuild b;
  b.id = row.text("id");
  b.kind = StoredColumn::raw<ImageKind>(row, "kind");
  b.projectId = row.optionalText("projectId");
  b.agentId = row.optionalText("agentId");
  b.baseDefinition = row.optionalText("baseDefinition");
  b.trigger = StoredColumn::raw<BuildTrigger>(row, "trigger");
  b.state = StoredColumn::raw<BuildState>(row, "state");
  b.imageKey = row.optionalText("imageKey");
  b.startedAt = row.optionalInt64("startedAt");
  b.endedAt = row.optionalInt64("endedAt");
  b.failedStep = row.optionalText("failedStep");
  b.logBlob = row.optionalText("logBlob");
  b.imageId = row.optionalText("imageId");
  return b;
}

void writeImageBuild(const ImageBuild& b, Columns& c) {
  c.put("id", b.id)
      .put("kind", enumText(b.kind))
      .put("projectId", b.projectId)
      .put("agentId", b.agentId)
      .put("baseDefinition", b.baseDefinition)
      .put("trigger", enumText(b.trigger))
      .put("state", enumText(b.state))
      .put("imageKey", b.imageKey)
      .put("startedAt", b.startedAt)
      .put("endedAt", b.endedAt)
      .put("failedStep", b.failedStep)
      .put("logBlob", b.logBlob)
      .put("imageId", b.imageId);
}

VM readVM(const Row& row) {
  VM v;
  v.imageId = StoredColumn::optionalImageId(row, "imageId");
  v.runId = StoredColumn::optionalRunId(row, "runId");
  if (row.text("profile") != kNoProfile) v.profile = StoredColumn::json<RecordJSON>(row, "profile");
  v.id = VMID(row.text("id"));
  v.kind = StoredColumn::raw<VMKind>(row, "kind");
  v.guest = StoredColumn::raw<GuestOS>(row, "guest");
  v.state = StoredColumn::raw<VMState>(row, "state");
  v.buildId = row.optionalText("buildId");
  v.createdAt = row.int64("createdAt");
  v.startedAt = row.optionalInt64("startedAt");
  v.stoppedAt = row.optionalInt64("stoppedAt");
  v.deleteAfter = row.optionalInt64("deleteAfter");
  return v;
}

void writeVM(const VM& v, Columns& c) {
  std::string profile(kNoProfile);
  if (v.profile) profile = StoredColumn::json(*v.profile, "profile");
  c.put("id", v.id.rawValue())
      .put("kind", enumText(v.kind))
      .put("imageId", v.imageId ? std::optional<std::string>(v.imageId->rawValue()) : std::nullopt)
      .put("guest", enumText(v.guest))
      .put("profile", profile)
      .put("state", enumText(v.state))
      .put("runId", v.runId ? std::optional<std::string>(v.runId->rawValue()) : std::nullopt)
      .put("buildId", v.buildId)
      .put("createdAt", v.createdAt)
      .put("startedAt", v.startedAt)
      .put("stoppedAt", v.stoppedAt)
      .put("deleteAfter", v.deleteAfter);
}

}  // namespace nimbar::storage

#include "storage/stores/golden_image_store.h"

#include "kit/codec/enum_table.h"
#include "kit/foundation/nimbar_error.h"
#include "storage/rows/stored_column.h"

namespace nimbar::storage {
namespace {

using Code = NimbarError::Code;

CustomImageID customImageId(const Row& row, std::string_view column, std::string_view text) {
  const std::optional<CustomImageID> id = CustomImageID::fromRawValue(text);
  if (!id) throw StoredColumn::invalid(row, column, "is not a cimg_ id");
  return *id;
}

NimbarError missing(const CustomImageID& id) {
  return NimbarError(Code::notFound, "The golden image " + id.rawValue() + " does not exist.");
}

void checkTag(std::string_view tag) { (void)CustomImageTag::parse(tag); }

}  // namespace

std::string CustomImage::versionText() const {
  return "v" + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

CustomImage readCustomImage(const Row& row) {
  CustomImage i;
  i.id = customImageId(row, "id", row.text("id"));
  if (const std::optional<std::string> source = row.optionalText("sourceImageId")) {
    i.sourceImageId = customImageId(row, "sourceImageId", *source);
  }
  i.projectId = row.text("projectId");
  i.projectPath = row.text("projectPath");
  i.agentId = row.text("agentId");
  i.guest = StoredColumn::raw<GuestOS>(row, "guest");
  i.baseImageId = row.text("baseImageId");
  i.major = row.int64("major");
  i.minor = row.int64("minor");
  i.patch = row.int64("patch");
  i.tag = row.optionalText("tag");
  i.digest = row.text("digest");
  i.sizeBytes = row.int64("sizeBytes");
  i.path = row.text("path");
  i.state = StoredColumn::raw<CustomImageState>(row, "state");
  i.createdAt = row.int64("createdAt");
  i.buildId = row.text("buildId");
  i.manifest = StoredColumn::json<RecordJSON>(row, "manifest");
  return i;
}

void writeCustomImage(const CustomImage& i, Columns& c) {
  std::optional<std::string> source;
  if (i.sourceImageId) source = i.sourceImageId->rawValue();
  c.put("id", i.id.rawValue())
      .put("projectId", i.projectId)
      .put("projectPath", i.projectPath)
      .put("agentId", i.agentId)
      .put("guest", enumText(i.guest))
      .put("baseImageId", i.baseImageId)
      .put("sourceImageId", source)
      .put("major", i.major)
      .put("minor", i.minor)
      .put("patch", i.patch)
      .put("tag", i.tag)
      .put("digest", i.digest)
      .put("sizeBytes", i.sizeBytes)
      .put("path", i.path)
      .put("state", enumText(i.state))
      .put("createdAt", i.createdAt)
      .put("buildId", i.buildId)
      .put("manifest", StoredColumn::json(i.manifest, "manifest"));
}

std::vector<CustomImage> customImages(Connection& c, std::string_view projectId, std::string_view agentId) {
  return c
      .query("SELECT * FROM custom_images WHERE projectId = ? AND agentId = ?\nORDER BY major DESC, minor DESC, patch DESC",
             projectId, agentId)
      .all(readCustomImage);
}

std::optional<CustomImage> customImage(Connection& c, const CustomImageID& id) {
  return c.fetch(customImageRows, id.rawValue());
}

std::optional<CustomImage> newestCustomImage(Connection& c, std::string_view projectId, std::string_view agentId,
                                             const std::optional<std::string>& tag) {
  if (tag) checkTag(*tag);
  return c
      .query(
          "SELECT * FROM custom_images\nWHERE projectId = ? AND agentId = ? AND state = 'ready' AND (? IS NULL OR tag = ?)\n"
          "ORDER BY major DESC, minor DESC, patch DESC LIMIT 1",
          projectId, agentId, tag, tag)
      .one(readCustomImage);
}

CustomImage insertCustomImage(Connection& c, CustomImage image, CustomImageVersionMode mode,
                              std::optional<std::int64_t> sourceMinor) {
  if (image.tag) checkTag(*image.tag);
  const std::int64_t count = c.query("SELECT COUNT(*) FROM custom_images WHERE projectId = ? AND agentId = ?",
                                     image.projectId, image.agentId)
                                 .int64()
                                 .value_or(0);
  if (count >= CustomImage::maxVersionsPerAgent) {
    throw NimbarError(Code::capacity, "This project and agent already have " +
                                          std::to_string(CustomImage::maxVersionsPerAgent) +
                                          " golden images. Delete one before you create another.");
  }
  image.major = 0;
  if (mode == CustomImageVersionMode::edit) {
    if (!sourceMinor) throw NimbarError(Code::configInvalid, "An edit of a golden image needs the version it starts from.");
    struct Series {
      std::optional<std::int64_t> patch;
      std::optional<std::string> tag;
      std::int64_t n = 0;
    };
    const Series series =
        *c.query("SELECT MAX(patch) AS patch, MAX(tag) AS tag, COUNT(*) AS n FROM custom_images\n"
                 "WHERE projectId = ? AND agentId = ? AND minor = ?",
                 image.projectId, image.agentId, *sourceMinor)
             .one([](const Row& row) { return Series{row.optionalInt64("patch"), row.optionalText("tag"), row.int64("n")}; });
    std::int64_t patch;
    if (series.n <= 0 || !series.patch || __builtin_add_overflow(*series.patch, 1, &patch)) {
      throw NimbarError(Code::notFound, "The golden image series v0." + std::to_string(*sourceMinor) + " does not exist.");
    }
    image.minor = *sourceMinor;
    image.patch = patch;
    image.tag = series.tag;
  } else {
    const std::optional<std::int64_t> highest =
        c.query("SELECT MAX(minor) FROM custom_images WHERE projectId = ? AND agentId = ?", image.projectId, image.agentId)
            .int64();
    if (!highest) {
      image.minor = 0;
      image.patch = 1;
    } else {
      if (__builtin_add_overflow(*highest, 1, &image.minor)) {
        throw NimbarError(Code::internal, "The golden image versions of this project and agent are used up.");
      }
      image.patch = 0;
    }
    if (image.tag) requireCustomImageTagFree(c, *image.tag, image.projectId, image.agentId, std::nullopt);
  }
  c.insert(customImageRows, image);
  return image;
}

void requireCustomImageTagFree(Connection& c, std::string_view tag, std::string_view projectId, std::string_view agentId,
                               std::optional<std::int64_t> minor) {
  const std::int64_t taken =
      c.query("SELECT COUNT(*) FROM custom_images\nWHERE projectId = ? AND agentId = ? AND tag = ? AND (? IS NULL OR minor <> ?)",
              projectId, agentId, tag, minor, minor)
          .int64()
          .value_or(0);
  if (taken != 0) {
    throw NimbarError(Code::conflict,
                      "Another golden image series of this project and agent has the tag " + std::string(tag) + ".");
  }
}

void renameCustomImageTag(Connection& c, const CustomImageID& id, const std::optional<std::string>& newTag) {
  std::optional<std::string> tag;
  if (newTag && !newTag->empty()) {
    checkTag(*newTag);
    tag = newTag;
  }
  const std::optional<CustomImage> image = customImage(c, id);
  if (!image) throw missing(id);
  if (tag) requireCustomImageTagFree(c, *tag, image->projectId, image->agentId, image->minor);
  c.execute("UPDATE custom_images SET tag = ?\nWHERE projectId = ? AND agentId = ? AND major = ? AND minor = ?", tag,
            image->projectId, image->agentId, image->major, image->minor);
}

void markCustomImageDeleting(Connection& c, const CustomImageID& id) {
  if (c.execute("UPDATE custom_images SET state = 'deleting' WHERE id = ?", id.rawValue()) == 0) throw missing(id);
}

void deleteCustomImageRow(Connection& c, const CustomImageID& id) {
  const std::optional<CustomImage> image = customImage(c, id);
  if (!image) throw missing(id);
  if (image->state != CustomImageState::deleting) {
    throw NimbarError(Code::invalidState,
                      "The golden image " + id.rawValue() + " is not being deleted, so its row stays.");
  }
  c.execute("DELETE FROM custom_images WHERE id = ?", id.rawValue());
}

CustomImageChoice customImageChoice(Connection& c, std::string_view projectId, std::string_view agentId) {
  const std::optional<std::string> stored =
      c.query("SELECT choice FROM custom_image_choices WHERE projectId = ? AND agentId = ?", projectId, agentId).text();
  if (!stored) return CustomImageChoice::newest();
  const std::optional<CustomImageChoice> choice = CustomImageChoice::fromRawValue(*stored);
  if (!choice) throw NimbarError(Code::internal, "A database row is damaged: column choice is not a choice.");
  return *choice;
}

void setCustomImageChoice(Connection& c, const CustomImageChoice& choice, std::string_view projectId,
                          std::string_view agentId) {
  if (choice.tag()) checkTag(choice.tag()->rawValue());
  c.execute(
      "INSERT INTO custom_image_choices (projectId, agentId, choice) VALUES (?, ?, ?)\n"
      "ON CONFLICT (projectId, agentId) DO UPDATE SET choice = excluded.choice",
      projectId, agentId, choice.rawValue());
}

}  // namespace nimbar::storage

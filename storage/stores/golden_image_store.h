// Golden images (custom_images) and the stored choice of which one an agent of a project starts
// from (custom_image_choices). Versions are 0.minor.patch: a "new" image starts a series (the next
// minor; the very first is v0.0.1), an "edit" adds the next patch to one. A tag names a whole
// series. Rows are deleted in two steps, between which the caller removes the image's folder.
// Functions of an open connection inside the caller's access; nothing here touches a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/codec/record_json.h"
#include "kit/foundation/identifiers.h"
#include "kit/image/image.h"
#include "kit/vocab/custom_image_tag.h"
#include "storage/db/connection.h"

namespace nimbar::storage {

enum class CustomImageState { ready, deleting };
constexpr auto enumOf(std::type_identity<CustomImageState>) {
  return codec::enumeration<CustomImageState>("CustomImageState",
                                              {{CustomImageState::ready, "ready"}, {CustomImageState::deleting, "deleting"}});
}

enum class CustomImageVersionMode { new_, edit };

struct CustomImage {
  static constexpr std::int64_t maxVersionsPerAgent = 20;

  CustomImageID id;
  std::string projectId;
  std::string projectPath;
  std::string agentId;
  GuestOS guest = GuestOS::linux;
  std::string baseImageId;
  std::optional<CustomImageID> sourceImageId;
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::optional<std::string> tag;
  std::string digest;
  std::int64_t sizeBytes = 0;
  std::string path;  // relative to the data folder: "images/custom/<id>"
  CustomImageState state = CustomImageState::ready;
  std::int64_t createdAt = 0;
  std::string buildId;
  std::optional<RecordJSON> manifest;

  // "v0.12.3"
  std::string versionText() const;
  bool operator==(const CustomImage&) const = default;
};

CustomImage readCustomImage(const Row& row);
void writeCustomImage(const CustomImage& image, Columns& columns);
inline constexpr RecordMapping<CustomImage> customImageRows{"custom_images", &readCustomImage, &writeCustomImage};

// Highest version first, both states.
std::vector<CustomImage> customImages(Connection& c, std::string_view projectId, std::string_view agentId);
std::optional<CustomImage> customImage(Connection& c, const CustomImageID& id);
// The highest ready version, with the tag when one is given (configInvalid for a bad tag).
std::optional<CustomImage> newestCustomImage(Connection& c, std::string_view projectId, std::string_view agentId,
                                             const std::optional<std::string>& tag);
// Numbers the image (ignoring the version it carries) and inserts it; returns it as inserted.
CustomImage insertCustomImage(Connection& c, CustomImage image, CustomImageVersionMode mode,
                              std::optional<std::int64_t> sourceMinor);
// conflict when a series of the pair other than `minor` carries the tag.
void requireCustomImageTagFree(Connection& c, std::string_view tag, std::string_view projectId, std::string_view agentId,
                               std::optional<std::int64_t> minor);
// Sets (or, absent or empty, removes) the tag of every version of the image's series.
void renameCustomImageTag(Connection& c, const CustomImageID& id, const std::optional<std::string>& newTag);
void markCustomImageDeleting(Connection& c, const CustomImageID& id);
// Only a row marked deleting goes; invalidState for a ready one.
void deleteCustomImageRow(Connection& c, const CustomImageID& id);
// `newest` when the pair never chose.
CustomImageChoice customImageChoice(Connection& c, std::string_view projectId, std::string_view agentId);
void setCustomImageChoice(Connection& c, const CustomImageChoice& choice, std::string_view projectId,
                          std::string_view agentId);

}  // namespace nimbar::storage

// Image lines (the series of versions of one base or project image) and the statements on the
// images and image_builds tables. Functions of an open connection inside the caller's access;
// `activateImage` needs a write, the others a read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/image/image.h"
#include "kit/image/image_build.h"
#include "storage/db/connection.h"

namespace nimbar::storage {

struct ImageLine {
  ImageKind kind = ImageKind::base;
  std::optional<std::string> projectId;
  std::optional<std::string> agentId;
  std::optional<std::string> baseDefinition;
  GuestOS guest = GuestOS::linux;

  static ImageLine project(std::string projectId, std::string agentId, GuestOS guest);
  static ImageLine base(std::string baseDefinition, std::string agentId, GuestOS guest);
  static ImageLine of(const Image& image);

  // "kind = ? AND projectId IS ? AND agentId IS ? AND baseDefinition IS ? AND guest = ?" with its
  // five values; IS lets an absent field match only NULL.
  std::pair<std::string, Arguments> predicate() const;

  bool operator==(const ImageLine&) const = default;
};

std::optional<Image> image(Connection& c, std::string_view id);
std::optional<Image> currentImage(Connection& c, const ImageLine& line);
// Every version of the line in every state, newest first.
std::vector<Image> images(Connection& c, const ImageLine& line);
// One above the highest stored version of the line; 1 for a line without rows.
std::int64_t nextImageVersion(Connection& c, const ImageLine& line);
// Ready and superseded versions with this key, newest first.
std::vector<Image> reusableImages(Connection& c, std::string_view key, const ImageLine& line);
// Makes the image its line's one current version (ready); the line's other current version steps
// down to superseded first, and `betweenSteps` runs between the two updates. notFound for a
// missing image, invalidState for one being deleted.
void activateImage(Connection& c, std::string_view id, const std::function<void()>& betweenSteps = {});

std::optional<ImageBuild> imageBuild(Connection& c, std::string_view id);
// Builds in a state, oldest first (a build that never started counts as time 0), then by id.
std::vector<ImageBuild> imageBuilds(Connection& c, BuildState state);
std::vector<ImageBuild> runningImageBuilds(Connection& c);
// Builds of a line (matched without the guest: builds have none), newest first, then id descending.
std::vector<ImageBuild> imageBuilds(Connection& c, const ImageLine& line);

}  // namespace nimbar::storage

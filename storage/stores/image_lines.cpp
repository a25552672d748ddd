#include "storage/stores/image_lines.h"

#include "kit/codec/enum_table.h"
#include "kit/foundation/nimbar_error.h"
#include "storage/rows/image_rows.h"

namespace nimbar::storage {

ImageLine ImageLine::project(std::string projectId, std::string agentId, GuestOS guest) {
  return ImageLine{ImageKind::project, std::move(projectId), std::move(agentId), std::nullopt, guest};
}

ImageLine ImageLine::base(std::string baseDefinition, std::string agentId, GuestOS guest) {
  return ImageLine{ImageKind::base, std::nullopt, std::move(agentId), std::move(baseDefinition), guest};
}

ImageLine ImageLine::of(const Image& image) {
  return ImageLine{image.kind, image.projectId, image.agentId, image.baseDefinition, image.guest};
}

std::pair<std::string, Arguments> ImageLine::predicate() const {
  return {"kind = ? AND projectId IS ? AND agentId IS ? AND baseDefinition IS ? AND guest = ?",
          Arguments().add(enumText(kind)).add(projectId).add(agentId).add(baseDefinition).add(enumText(guest))};
}

std::optional<Image> image(Connection& c, std::string_view id) { return c.fetch(imageRows, id); }

std::optional<Image> currentImage(Connection& c, const ImageLine& line) {
  const auto [filter, values] = line.predicate();
  return c.query("SELECT * FROM images WHERE " + filter + " AND current = 1", values).one(readImage);
}

std::vector<Image> images(Connection& c, const ImageLine& line) {
  const auto [filter, values] = line.predicate();
  return c.query("SELECT * FROM images WHERE " + filter + " ORDER BY version DESC", values).all(readImage);
}

std::int64_t nextImageVersion(Connection& c, const ImageLine& line) {
  const auto [filter, values] = line.predicate();
  const std::optional<std::int64_t> highest = c.query("SELECT MAX(version) FROM images WHERE " + filter, values).int64();
  if (!highest) return 1;
  std::int64_t next;
  if (__builtin_add_overflow(*highest, 1, &next)) {
    throw NimbarError(NimbarError::Code::internal, "The image line has no version number left.");
  }
  return next;
}

std::vector<Image> reusableImages(Connection& c, std::string_view key, const ImageLine& line) {
  const auto [filter, values] = line.predicate();
  return c
      .query("SELECT * FROM images WHERE " + filter +
                 " AND imageKey = ?\nAND state IN ('ready', 'superseded')\nORDER BY version DESC",
             values, key)
      .all(readImage);
}

void activateImage(Connection& c, std::string_view id, const std::function<void()>& betweenSteps) {
  const std::optional<Image> found = image(c, id);
  if (!found) throw NimbarError(NimbarError::Code::notFound, "The image " + std::string(id) + " does not exist.");
  if (found->state != ImageState::ready && found->state != ImageState::superseded) {
    throw NimbarError(NimbarError::Code::invalidState, "The image " + std::string(id) + " is " +
                                                           std::string(enumText(found->state)) +
                                                           ", so it cannot become current.");
  }
  const auto [filter, values] = ImageLine::of(*found).predicate();
  c.execute("UPDATE images SET current = 0, state = 'superseded' WHERE " + filter + " AND current = 1 AND id <> ?",
            values, id);
  if (betweenSteps) betweenSteps();
  c.execute("UPDATE images SET current = 1, state = 'ready' WHERE id = ?", id);
}

std::optional<ImageBuild> imageBuild(Connection& c, std::string_view id) { return c.fetch(imageBuildRows, id); }

std::vector<ImageBuild> imageBuilds(Connection& c, BuildState state) {
  return c.query("SELECT * FROM image_builds WHERE state = ? ORDER BY COALESCE(startedAt, 0), id", enumText(state))
      .all(readImageBuild);
}

std::vector<ImageBuild> runningImageBuilds(Connection& c) { return imageBuilds(c, BuildState::running); }

std::vector<ImageBuild> imageBuilds(Connection& c, const ImageLine& line) {
  return c
      .query(
          "SELECT * FROM image_builds\nWHERE kind = ? AND projectId IS ? AND agentId IS ? AND baseDefinition IS ?\n"
          "ORDER BY COALESCE(startedAt, 0) DESC, id DESC",
          enumText(line.kind), line.projectId, line.agentId, line.baseDefinition)
      .all(readImageBuild);
}

}  // namespace nimbar::storage

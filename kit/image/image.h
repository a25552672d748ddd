// Image versions: the stored record of one version of a VM image line (a base image of an agent,
// or a project image), with its kind, state and guest system.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/codec/record_json.h"
#include "kit/codec/record.h"

namespace nimbar {

enum class ImageKind { base, project };
constexpr auto enumOf(std::type_identity<ImageKind>) {
  using enum ImageKind;
  return codec::enumeration<ImageKind>("ImageKind", {{base, "base"}, {project, "project"}});
}

enum class ImageState { ready, superseded, deleting };
constexpr auto enumOf(std::type_identity<ImageState>) {
  using enum ImageState;
  return codec::enumeration<ImageState>("ImageState",
                                        {{ready, "ready"}, {superseded, "superseded"}, {deleting, "deleting"}});
}

enum class GuestOS { linux, macos };
constexpr auto enumOf(std::type_identity<GuestOS>) {
  return codec::enumeration<GuestOS>("GuestOS", {{GuestOS::linux, "linux"}, {GuestOS::macos, "macos"}});
}

// One microsecond-based day, the unit of image ages.
inline constexpr std::int64_t kMicrosecondsPerDay = 86'400'000'000;

struct Image {
  std::string id{};  // an AnyImageID text: "base_..." or "img_..."
  ImageKind kind = ImageKind::base;
  std::optional<std::string> baseDefinition{};
  std::optional<std::string> projectId{};
  std::optional<std::string> agentId{};
  GuestOS guest = GuestOS::linux;
  std::int64_t version = 0;
  std::string imageKey{};
  std::optional<std::string> digest{};
  std::optional<std::string> baseImageId{};
  std::optional<std::int64_t> configSchema{};
  std::optional<std::string> configHash{};
  ImageState state = ImageState::ready;
  bool current = false;
  std::string path{};
  std::optional<std::int64_t> sizeBytes{};
  std::optional<std::int64_t> builtAt{};
  std::optional<std::string> buildId{};
  std::optional<RecordJSON> manifest{};
  bool operator==(const Image&) const = default;
};

constexpr auto recordOf(std::type_identity<Image>) {
  using R = Image;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("id", &R::id),
                          codec::field("kind", &R::kind),
                          codec::field("baseDefinition", &R::baseDefinition),
                          codec::field("projectId", &R::projectId),
                          codec::field("agentId", &R::agentId),
                          codec::field("guest", &R::guest),
                          codec::field("version", &R::version),
                          codec::field("imageKey", &R::imageKey),
                          codec::field("digest", &R::digest),
                          codec::field("baseImageId", &R::baseImageId),
                          codec::field("configSchema", &R::configSchema),
                          codec::field("configHash", &R::configHash),
                          codec::field("state", &R::state),
                          codec::field("current", &R::current),
                          codec::field("path", &R::path),
                          codec::field("sizeBytes", &R::sizeBytes),
                          codec::field("builtAt", &R::builtAt),
                          codec::field("buildId", &R::buildId),
                          codec::field("manifest", &R::manifest));
}

// Makes `version` the current one of its line (`line` holds every version of that line): every
// other current version becomes superseded. Also how an older version with an equal key is reused.
void makeCurrent(std::span<Image> line, std::string_view id);

// Marks a version for deletion by retention; the current version is never marked. False when
// the version is current or not in `line`.
bool markDeleting(std::span<Image> line, std::string_view id);

}  // namespace nimbar

// Image status and list messages, and the rules behind what they show: the display state of an
// image line, why its current version is out of date, and what a run started now would do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"
#include "kit/image/build_messages.h"
#include "kit/image/image.h"
#include "kit/image/image_build.h"

namespace nimbar {

enum class ImageDisplayState { ready, building, outdated, buildFailed, missing, inUse };
constexpr auto enumOf(std::type_identity<ImageDisplayState>) {
  using enum ImageDisplayState;
  return codec::enumeration<ImageDisplayState>("ImageDisplayState", {{ready, "ready"},
                                                                     {building, "building"},
                                                                     {outdated, "outdated"},
                                                                     {buildFailed, "buildFailed"},
                                                                     {missing, "missing"},
                                                                     {inUse, "inUse"}});
}

enum class BaseImageState { missing, current, outOfDate, building };
constexpr auto enumOf(std::type_identity<BaseImageState>) {
  using enum BaseImageState;
  return codec::enumeration<BaseImageState>(
      "BaseImageState", {{missing, "missing"}, {current, "current"}, {outOfDate, "outOfDate"}, {building, "building"}});
}

struct ImageSummary {
  ImageKind kind = ImageKind::base;
  std::string agentId{};
  std::optional<std::string> projectId{};
  std::int64_t version = 0;
  ImageDisplayState status = ImageDisplayState::missing;
  std::optional<std::string> digest{};
  std::optional<std::int64_t> sizeBytes{};
  std::optional<std::int64_t> builtAt{};
  std::optional<BaseImageState> baseState{};
  bool operator==(const ImageSummary&) const = default;
};
constexpr auto recordOf(std::type_identity<ImageSummary>) {
  using R = ImageSummary;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("kind", &R::kind),
                          codec::field("agentId", &R::agentId),
                          codec::field("projectId", &R::projectId),
                          codec::field("version", &R::version),
                          codec::field("status", &R::status),
                          codec::field("digest", &R::digest),
                          codec::field("sizeBytes", &R::sizeBytes),
                          codec::field("builtAt", &R::builtAt),
                          codec::field("baseState", &R::baseState));
}

struct ImageRequest {
  std::string projectRoot{};
  std::string agentId{};
  bool operator==(const ImageRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<ImageRequest>) {
  using R = ImageRequest;
  return codec::record<R>(codec::kPlainRules, codec::field("projectRoot", &R::projectRoot),
                          codec::field("agentId", &R::agentId));
}

struct ImageStatusReply {
  std::string projectId{};
  std::string agentId{};
  ImageDisplayState status = ImageDisplayState::missing;
  std::optional<ImageSummary> current{};
  std::optional<std::string> currentImageId{};
  std::int64_t inUse = 0;
  std::vector<std::string> outdatedReasons{};
  std::optional<BuildSummary> activeBuild{};
  std::optional<BuildSummary> lastEndedBuild{};
  std::string runAction{};
  bool operator==(const ImageStatusReply&) const = default;
};
constexpr auto recordOf(std::type_identity<ImageStatusReply>) {
  using R = ImageStatusReply;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("projectId", &R::projectId),
                          codec::field("agentId", &R::agentId),
                          codec::field("status", &R::status),
                          codec::field("current", &R::current),
                          codec::field("currentImageId", &R::currentImageId),
                          codec::field("inUse", &R::inUse),
                          codec::field("outdatedReasons", &R::outdatedReasons),
                          codec::field("activeBuild", &R::activeBuild),
                          codec::field("lastEndedBuild", &R::lastEndedBuild),
                          codec::field("runAction", &R::runAction));
}

struct ImageListReply {
  std::vector<ImageSummary> images{};
  bool autoRebuild = false;
  bool operator==(const ImageListReply&) const = default;
};
constexpr auto recordOf(std::type_identity<ImageListReply>) {
  using R = ImageListReply;
  return codec::record<R>(codec::kPlainRules, codec::field("images", &R::images),
                          codec::field("autoRebuild", &R::autoRebuild));
}

namespace ImageRules {

inline constexpr std::string_view keyChangedReason = "The image settings, the base image or the guest changed.";
// The maximum age in days when the global settings cannot be read.
inline constexpr std::int64_t fallbackMaxAgeDays = 14;

// Why `current` is out of date: its key differs from `currentKey`, or it was built more than
// `maxAgeDays` days (negative counts as 0) before `now`. Times in microseconds.
std::vector<std::string> outdatedReasons(const Image& current, std::string_view currentKey, std::int64_t maxAgeDays,
                                         std::int64_t now);

// What is known of a line when its display state is decided.
struct LineFacts {
  bool buildActive = false;                 // a build is queued or running
  std::optional<BuildState> lastEndedState{};  // the latest ended build
  bool lastEndedForCurrentKey = true;       // it was made for the current key, or names none
  bool lastEndedAtFreeSpaceCheck = false;   // it stopped at the free-space check
  bool hasCurrent = false;                  // a current version not in state deleting
  bool outdated = false;                    // the current version has an out-of-date reason
};

ImageDisplayState displayState(const LineFacts& facts);

// What a run started now would do. `failureAccount` is the daemon's account of a failed or
// refused build, used in the texts that begin "Fail. ".
std::string runAction(ImageDisplayState status, std::optional<std::int64_t> currentVersion,
                      bool lastEndedAtFreeSpaceCheck, std::string_view failureAccount);

// The queued or running build that sorts last, and the ended build that sorts last; builds sort
// by end time (start time without one, else 0), then by id.
struct LatestBuilds {
  std::optional<BuildSummary> active{};
  std::optional<BuildSummary> lastEnded{};
};
LatestBuilds latestBuilds(std::span<const ImageBuild> builds);

// Base lines first, then project lines; each by project id, then agent id (absent as empty).
void sortList(std::vector<ImageSummary>& images);

}  // namespace ImageRules

}  // namespace nimbar

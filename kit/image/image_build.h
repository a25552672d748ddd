// Image builds: the stored record of one attempt to make a new version of an image line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "kit/codec/record.h"
#include "kit/image/image.h"

namespace nimbar {

enum class BuildTrigger { config, base, age, manual, guestUpdate };
constexpr auto enumOf(std::type_identity<BuildTrigger>) {
  using enum BuildTrigger;
  return codec::enumeration<BuildTrigger>(
      "BuildTrigger",
      {{config, "config"}, {base, "base"}, {age, "age"}, {manual, "manual"}, {guestUpdate, "guest-update"}});
}

enum class BuildState { queued, running, succeeded, failed, cancelled, interrupted };
constexpr auto enumOf(std::type_identity<BuildState>) {
  using enum BuildState;
  return codec::enumeration<BuildState>("BuildState", {{queued, "queued"},
                                                       {running, "running"},
                                                       {succeeded, "succeeded"},
                                                       {failed, "failed"},
                                                       {cancelled, "cancelled"},
                                                       {interrupted, "interrupted"}});
}

// `queued` and `running` are the states of a build that has not ended.
constexpr bool hasEnded(BuildState state) { return state != BuildState::queued && state != BuildState::running; }

struct ImageBuild {
  std::string id{};  // "build_" and a ULID
  ImageKind kind = ImageKind::base;
  std::optional<std::string> projectId{};
  std::optional<std::string> agentId{};
  std::optional<std::string> baseDefinition{};
  BuildTrigger trigger = BuildTrigger::manual;
  BuildState state = BuildState::queued;
  std::optional<std::string> imageKey{};
  std::optional<std::int64_t> startedAt{};
  std::optional<std::int64_t> endedAt{};
  std::optional<std::string> failedStep{};
  std::optional<std::string> logBlob{};
  std::optional<std::string> imageId{};
  bool operator==(const ImageBuild&) const = default;
};

constexpr auto recordOf(std::type_identity<ImageBuild>) {
  using R = ImageBuild;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("id", &R::id),
                          codec::field("kind", &R::kind),
                          codec::field("projectId", &R::projectId),
                          codec::field("agentId", &R::agentId),
                          codec::field("baseDefinition", &R::baseDefinition),
                          codec::field("trigger", &R::trigger),
                          codec::field("state", &R::state),
                          codec::field("imageKey", &R::imageKey),
                          codec::field("startedAt", &R::startedAt),
                          codec::field("endedAt", &R::endedAt),
                          codec::field("failedStep", &R::failedStep),
                          codec::field("logBlob", &R::logBlob),
                          codec::field("imageId", &R::imageId));
}

// The moves of a build record; each sets the state and the fields readers rely on.
namespace BuildMoves {
// queued -> running, with its start time.
void start(ImageBuild& build, std::int64_t now);
// Ends a build as succeeded (naming the version it made or reused), failed or cancelled. A build
// that ends without having started gets the end time (or `preparedAt`, when its preparation had
// begun) as its start; a start time already set is never changed.
void succeed(ImageBuild& build, std::int64_t now, std::string imageId);
void fail(ImageBuild& build, BuildState endState, std::int64_t now, std::optional<std::string> failedStep,
          std::optional<std::int64_t> preparedAt = std::nullopt);
}  // namespace BuildMoves

}  // namespace nimbar

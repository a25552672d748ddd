// Image build messages between the app and the daemon: starting or joining a base-image build,
// one build as a client sees it, a page of the build list, and one chunk of a build's log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/codec/record.h"
#include "kit/image/image.h"
#include "kit/image/image_build.h"

namespace nimbar {

struct BuildBaseRequest {
  std::string agentId{};
  std::optional<std::string> baseDefinition{};
  bool operator==(const BuildBaseRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<BuildBaseRequest>) {
  using R = BuildBaseRequest;
  return codec::record<R>(codec::kPlainRules, codec::field("agentId", &R::agentId),
                          codec::field("baseDefinition", &R::baseDefinition));
}

struct BuildSummary {
  std::string id{};
  ImageKind kind = ImageKind::base;
  std::optional<std::string> projectId{};
  std::optional<std::string> agentId{};
  std::optional<std::string> baseDefinition{};
  BuildTrigger trigger = BuildTrigger::manual;
  BuildState state = BuildState::queued;
  std::optional<std::int64_t> startedAt{};
  std::optional<std::int64_t> endedAt{};
  std::optional<std::string> failedStep{};
  std::optional<std::string> imageId{};
  std::optional<bool> keptForRun{};  // set only in the reply to a cancel that a waiting run kept alive

  bool hasEnded() const { return nimbar::hasEnded(state); }
  // The summary of a stored build; `keptForRun` absent.
  static BuildSummary of(const ImageBuild& build);
  bool operator==(const BuildSummary&) const = default;
};
constexpr auto recordOf(std::type_identity<BuildSummary>) {
  using R = BuildSummary;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("id", &R::id),
                          codec::field("kind", &R::kind),
                          codec::field("projectId", &R::projectId),
                          codec::field("agentId", &R::agentId),
                          codec::field("baseDefinition", &R::baseDefinition),
                          codec::field("trigger", &R::trigger),
                          codec::field("state", &R::state),
                          codec::field("startedAt", &R::startedAt),
                          codec::field("endedAt", &R::endedAt),
                          codec::field("failedStep", &R::failedStep),
                          codec::field("imageId", &R::imageId),
                          codec::field("keptForRun", &R::keptForRun));
}

// Carries either the started or joined build, or the reason nothing was built.
struct BuildStartReply {
  std::optional<BuildSummary> build{};
  bool joined = false;
  std::optional<std::string> nothingBuilt{};

  static BuildStartReply started(BuildSummary summary, bool joined) {
    return BuildStartReply{std::move(summary), joined, std::nullopt};
  }
  static BuildStartReply nothing(std::string reason) { return BuildStartReply{std::nullopt, false, std::move(reason)}; }
  bool operator==(const BuildStartReply&) const = default;
};
constexpr auto recordOf(std::type_identity<BuildStartReply>) {
  using R = BuildStartReply;
  return codec::record<R>(codec::kPlainRules, codec::field("build", &R::build), codec::field("joined", &R::joined),
                          codec::field("nothingBuilt", &R::nothingBuilt));
}

struct BuildListRequest {
  std::optional<std::string> projectRoot{};
  std::optional<std::string> agentId{};
  std::optional<ImageKind> kind{};
  bool activeOnly = false;
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  bool operator==(const BuildListRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<BuildListRequest>) {
  using R = BuildListRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("projectRoot", &R::projectRoot),
                          codec::field("agentId", &R::agentId),
                          codec::field("kind", &R::kind),
                          codec::field("activeOnly", &R::activeOnly),
                          codec::field("limit", &R::limit),
                          codec::field("offset", &R::offset));
}

struct BuildLogChunk {
  // The most log bytes one chunk carries.
  static constexpr std::int64_t maxBytes = 65'536;

  std::string buildId{};
  Bytes bytes{};
  std::int64_t nextOffset = 0;
  bool ended = false;
  bool operator==(const BuildLogChunk&) const = default;
};
constexpr auto recordOf(std::type_identity<BuildLogChunk>) {
  using R = BuildLogChunk;
  return codec::record<R>(codec::kPlainRules, codec::field("buildId", &R::buildId), codec::field("bytes", &R::bytes),
                          codec::field("nextOffset", &R::nextOffset), codec::field("ended", &R::ended));
}

namespace BuildLog {

// How many of the bytes read from a running build's log file go into a chunk: up to and including
// the last newline; with none, all of a full read (so an over-long line passes in full pieces) and
// nothing of a short one.
std::size_t keptWhileRunning(std::span<const std::byte> read);

// A chunk of an ended build's stored log, starting at `offset` (0 or more). Bytes that do not reach
// the log's end stop after their last newline (all of them when they hold none); `ended` when the
// chunk reaches the end.
BuildLogChunk endedChunk(std::string buildId, std::span<const std::byte> log, std::int64_t offset);

// A chunk of a running build from the bytes read at `offset` (at most maxBytes of them).
BuildLogChunk runningChunk(std::string buildId, std::span<const std::byte> read, std::int64_t offset);

}  // namespace BuildLog

// The checks the daemon applies to build calls before its image services see them; each throws
// NimbarError (invalidState, or notFound for a build id that cannot name a build).
namespace BuildRequestChecks {

inline constexpr std::size_t maxRequestBytes = 1'048'576;
inline constexpr std::size_t maxIdBytes = 128;
inline constexpr std::size_t maxProjectRootBytes = 4096;
inline constexpr std::int64_t maxPageLimit = 500;
inline constexpr std::int64_t maxPageOffset = 1'000'000;
inline constexpr std::int64_t maxLogOffset = std::int64_t{1} << 40;

// `requestBytes` is the size of the request's JSON as it arrived.
void checkBaseRequest(std::size_t requestBytes, const BuildBaseRequest& request);
void checkListSize(std::size_t filterBytes);
void checkListRequest(const BuildListRequest& request);
// A build id of the "build_" form and at most 128 bytes, else "No build with this id exists.".
void checkBuildId(std::string_view buildId);
void checkLogOffset(std::int64_t offset);

}  // namespace BuildRequestChecks

}  // namespace nimbar

#include "kit/image/build_messages.h"

#include <algorithm>

#include "kit/foundation/identifiers.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar {

BuildSummary BuildSummary::of(const ImageBuild& b) {
  return BuildSummary{b.id,      b.kind,     b.projectId, b.agentId,    b.baseDefinition, b.trigger,
                      b.state,   b.startedAt, b.endedAt,  b.failedStep, b.imageId,        std::nullopt};
}

namespace BuildLog {

namespace {
constexpr auto kMax = static_cast<std::size_t>(BuildLogChunk::maxBytes);

// Length up to and including the last newline, or none.
std::optional<std::size_t> throughLastNewline(std::span<const std::byte> bytes) {
  for (std::size_t i = bytes.size(); i > 0; --i)
    if (bytes[i - 1] == std::byte{'\n'}) return i;
  return std::nullopt;
}

BuildLogChunk makeChunk(std::string buildId, std::span<const std::byte> kept, std::int64_t offset, bool ended) {
  // Never more than one chunk's worth, whatever the caller handed in.
  if (kept.size() > kMax) {
    kept = kept.first(kMax);
    ended = false;
  }
  BuildLogChunk chunk;
  chunk.buildId = std::move(buildId);
  chunk.bytes.assign(kept.begin(), kept.end());
  // offset is at most 2^40 and the length at most 64 KiB: no overflow.
  chunk.nextOffset = offset + static_cast<std::int64_t>(kept.size());
  chunk.ended = ended;
  return chunk;
}
}  // namespace

std::size_t keptWhileRunning(std::span<const std::byte> read) {
  read = read.first(std::min(read.size(), kMax));
  if (auto n = throughLastNewline(read)) return *n;
  return read.size() == kMax ? kMax : 0;
}

BuildLogChunk runningChunk(std::string buildId, std::span<const std::byte> read, std::int64_t offset) {
  return makeChunk(std::move(buildId), read.first(keptWhileRunning(read)), offset, false);
}

BuildLogChunk endedChunk(std::string buildId, std::span<const std::byte> log, std::int64_t offset) {
  const auto start = static_cast<std::size_t>(std::clamp<std::int64_t>(offset, 0, static_cast<std::int64_t>(log.size())));
  const bool pastEnd = offset > static_cast<std::int64_t>(log.size());
  auto window = log.subspan(start, std::min(log.size() - start, kMax));
  if (pastEnd) window = {};
  const bool reachesEnd = pastEnd || start + window.size() == log.size();
  if (!reachesEnd) {
    if (auto n = throughLastNewline(window)) window = window.first(*n);
  }
  // An offset past the end reaches no further than itself: the log is complete there.
  const bool ended = pastEnd || start + window.size() >= log.size();
  return makeChunk(std::move(buildId), window, offset, ended);
}

}  // namespace BuildLog

namespace BuildRequestChecks {

namespace {
[[noreturn]] void refuse(std::string message) { throw NimbarError(NimbarError::Code::invalidState, std::move(message)); }
[[noreturn]] void refuseSubject(std::string_view subject) {
  refuse("The request is not valid: " + std::string(subject) + ".");
}
void checkSize(std::size_t bytes, std::string_view subject) {
  if (bytes > maxRequestBytes) refuse(std::string(subject) + " is too large.");
}
// Empty, longer than 128 bytes, or holding a control character U+0000 to U+001F or U+007F.
bool badName(std::string_view text) {
  return text.empty() || text.size() > maxIdBytes ||
         std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}
}  // namespace

void checkBaseRequest(std::size_t requestBytes, const BuildBaseRequest& request) {
  checkSize(requestBytes, "The request");
  if (badName(request.agentId)) refuseSubject("the agent id");
  if (request.baseDefinition && badName(*request.baseDefinition)) refuseSubject("the base definition");
}

void checkListSize(std::size_t filterBytes) { checkSize(filterBytes, "The filter"); }

void checkListRequest(const BuildListRequest& request) {
  if (request.limit < 1 || request.limit > maxPageLimit || request.offset < 0 || request.offset > maxPageOffset)
    refuse("The page must hold 1 to " + std::to_string(maxPageLimit) + " builds and start at 0 or more.");
  if (request.projectRoot) {
    const auto& root = *request.projectRoot;
    if (!root.starts_with('/') || root.size() > maxProjectRootBytes || root.find('\0') != std::string::npos)
      refuseSubject("the project root");
  }
  if (request.agentId && badName(*request.agentId)) refuseSubject("the agent id");
}

void checkBuildId(std::string_view buildId) {
  if (buildId.size() > maxIdBytes || !BuildID::fromRawValue(buildId))
    throw NimbarError(NimbarError::Code::notFound, "No build with this id exists.");
}

void checkLogOffset(std::int64_t offset) {
  if (offset < 0 || offset > maxLogOffset) refuse("The log offset must be 0 or more and in range.");
}

}  // namespace BuildRequestChecks

}  // namespace nimbar

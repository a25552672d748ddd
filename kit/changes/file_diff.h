// The text diff of one file between the app and the daemon: the request names a run, a path and
// the head side (the checkpoint or the live workspace); the reply carries the hunks, the hashes
// and sizes of both sides, and why there is no text diff when there is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar {

struct FileDiffRequest {
  std::string runId;
  std::string path;
  std::int64_t checkpoint = 1;  // 1: the run's checkpoint; 0: its live workspace

  // The change service's refusal of a head side other than the checkpoint or the live workspace.
  std::optional<NimbarError> checkpointViolation() const;

  bool operator==(const FileDiffRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<FileDiffRequest>) {
  return codec::record<FileDiffRequest>(codec::kPlainRules,
                                        codec::field("checkpoint", &FileDiffRequest::checkpoint),
                                        codec::field("path", &FileDiffRequest::path),
                                        codec::field("runId", &FileDiffRequest::runId));
}

enum class DiffLineOp : std::uint8_t { context, removed, added };

constexpr auto enumOf(std::type_identity<DiffLineOp>) {
  using enum DiffLineOp;
  return codec::enumeration<DiffLineOp>("DiffLineOp", {{context, "context"}, {removed, "removed"}, {added, "added"}});
}

struct DiffLine {
  DiffLineOp op = DiffLineOp::context;
  std::string text;  // with its line end, except a cut line and a last line without one

  bool operator==(const DiffLine&) const = default;
};

constexpr auto recordOf(std::type_identity<DiffLine>) {
  return codec::record<DiffLine>(codec::kPlainRules, codec::field("op", &DiffLine::op), codec::field("text", &DiffLine::text));
}

struct DiffHunk {
  std::int64_t baseStart = 0;
  std::int64_t baseLines = 0;
  std::int64_t headStart = 0;
  std::int64_t headLines = 0;
  std::vector<DiffLine> lines;

  bool operator==(const DiffHunk&) const = default;
};

constexpr auto recordOf(std::type_identity<DiffHunk>) {
  return codec::record<DiffHunk>(codec::kPlainRules,
                                 codec::field("baseLines", &DiffHunk::baseLines),
                                 codec::field("baseStart", &DiffHunk::baseStart),
                                 codec::field("headLines", &DiffHunk::headLines),
                                 codec::field("headStart", &DiffHunk::headStart),
                                 codec::field("lines", &DiffHunk::lines));
}

struct FileDiffReply {
  std::string path;
  std::string displayPath;  // made from `path` by the constructor; read from JSON unchanged
  std::vector<DiffHunk> hunks;
  bool binary = false;
  bool truncated = false;
  std::optional<std::string> reason;  // "symlink", "special", "folder" or "absent"
  std::optional<std::string> baseHash;
  std::optional<std::string> headHash;
  std::optional<std::int64_t> baseSize;
  std::optional<std::int64_t> headSize;

  FileDiffReply() = default;
  FileDiffReply(std::string path, std::vector<DiffHunk> hunks, bool binary, bool truncated,
                std::optional<std::string> reason, std::optional<std::string> baseHash,
                std::optional<std::string> headHash, std::optional<std::int64_t> baseSize,
                std::optional<std::int64_t> headSize);

  bool operator==(const FileDiffReply&) const = default;
};

constexpr auto recordOf(std::type_identity<FileDiffReply>) {
  return codec::record<FileDiffReply>(codec::kPlainRules,
                                      codec::field("baseHash", &FileDiffReply::baseHash),
                                      codec::field("baseSize", &FileDiffReply::baseSize),
                                      codec::field("binary", &FileDiffReply::binary),
                                      codec::field("displayPath", &FileDiffReply::displayPath),
                                      codec::field("headHash", &FileDiffReply::headHash),
                                      codec::field("headSize", &FileDiffReply::headSize),
                                      codec::field("hunks", &FileDiffReply::hunks),
                                      codec::field("path", &FileDiffReply::path),
                                      codec::field("reason", &FileDiffReply::reason),
                                      codec::field("truncated", &FileDiffReply::truncated));
}

}  // namespace nimbar

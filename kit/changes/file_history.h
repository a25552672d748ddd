// The version history of the files of a run's shared folder: the request for one file's history
// or the whole run's, the reply with at most `maxVersions` versions, and the request for the change
// that one version made (answered with a FileDiffReply).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"

namespace nimbar {

struct FileVersion {
  std::string path;
  std::int64_t seq = 0;
  std::int64_t ts = 0;
  std::string op;  // "create", "change" or "delete"; any other text is kept as it is
  std::int64_t size = 0;
  bool stored = false;

  bool operator==(const FileVersion&) const = default;
};

constexpr auto recordOf(std::type_identity<FileVersion>) {
  return codec::record<FileVersion>(codec::kPlainRules,
                                    codec::field("op", &FileVersion::op),
                                    codec::field("path", &FileVersion::path),
                                    codec::field("seq", &FileVersion::seq),
                                    codec::field("size", &FileVersion::size),
                                    codec::field("stored", &FileVersion::stored),
                                    codec::field("ts", &FileVersion::ts));
}

struct FileHistoryRequest {
  std::string runId;
  std::optional<std::string> path;  // absent: every file of the run

  bool operator==(const FileHistoryRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<FileHistoryRequest>) {
  return codec::record<FileHistoryRequest>(codec::kPlainRules,
                                           codec::field("path", &FileHistoryRequest::path),
                                           codec::field("runId", &FileHistoryRequest::runId));
}

struct FileHistoryReply {
  static constexpr std::int64_t maxVersions = 5000;

  std::vector<FileVersion> versions;
  bool truncated = false;

  bool operator==(const FileHistoryReply&) const = default;
};

constexpr auto recordOf(std::type_identity<FileHistoryReply>) {
  return codec::record<FileHistoryReply>(codec::kPlainRules,
                                         codec::field("truncated", &FileHistoryReply::truncated),
                                         codec::field("versions", &FileHistoryReply::versions));
}

struct FileVersionDiffRequest {
  std::string runId;
  std::string path;
  std::int64_t seq = 0;

  bool operator==(const FileVersionDiffRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<FileVersionDiffRequest>) {
  return codec::record<FileVersionDiffRequest>(codec::kPlainRules,
                                               codec::field("path", &FileVersionDiffRequest::path),
                                               codec::field("runId", &FileVersionDiffRequest::runId),
                                               codec::field("seq", &FileVersionDiffRequest::seq));
}

}  // namespace nimbar

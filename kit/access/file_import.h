// Files handed to a live run, and the limits of such an import. The contents travel beside the
// request as open file handles, one per name and in the same order; the records carry only texts
// and check nothing themselves (the daemon's API and the run's inbox enforce the limits).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"

namespace nimbar {

namespace FileImportLimits {

inline constexpr std::int64_t maxFiles = 20;
inline constexpr std::int64_t maxFileBytes = 100'000'000;    // told to users as 100 MB
inline constexpr std::int64_t maxInboxBytes = 1'000'000'000;  // told as 1000 MB, new files counted
inline constexpr std::int64_t maxNameCharacters = 100;        // of the name stored in the inbox
inline constexpr std::int64_t maxGivenNameBytes = 4096;       // of a name in the request, before cleaning
// The run's shared folder "inbox" as the VM sees it.
inline constexpr std::string_view guestFolder = "/mnt/share/inbox";

// Where the VM finds a file stored under `storedName`.
inline std::string guestPath(std::string_view storedName) {
  std::string path(guestFolder);
  path += '/';
  path += storedName;
  return path;
}

// A byte limit as users are told it: whole megabytes of 1,000,000 bytes.
constexpr std::int64_t wholeMegabytes(std::int64_t bytes) { return bytes / 1'000'000; }

}  // namespace FileImportLimits

struct ImportFilesRequest {
  std::string runId{};
  std::vector<std::string> names{};  // one per file handle, in the handles' order
  bool operator==(const ImportFilesRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<ImportFilesRequest>) {
  using R = ImportFilesRequest;
  return codec::record<R>(codec::kPlainRules, codec::field("runId", &R::runId), codec::field("names", &R::names));
}

struct ImportFilesReply {
  std::string runId{};
  std::vector<std::string> paths{};  // inside the VM, in the order of the request's names
  bool operator==(const ImportFilesReply&) const = default;
};
constexpr auto recordOf(std::type_identity<ImportFilesReply>) {
  using R = ImportFilesReply;
  return codec::record<R>(codec::kPlainRules, codec::field("runId", &R::runId), codec::field("paths", &R::paths));
}

}  // namespace nimbar

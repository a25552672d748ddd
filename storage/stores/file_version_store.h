// The history of every file in a run's shared workspace folder: each reported state that adds to
// a path's history becomes one version (create, change or delete, numbered per path), with its
// content in the blob store when it is at most 1 MiB, and one "file" event. Each run is held to a
// number of versions and of stored content bytes; reaching either, or `stop`, ends recording for
// the run with a single "gap" note.
//
// A version's blob is prepared (hashed, compressed, written under a temporary name) before the
// writer is asked, and committed inside the write that inserts the rows naming it, so no deletion
// can come between the file's arrival and its first reference.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/foundation/identifiers.h"
#include "storage/blobs/blob_store.h"

namespace nimbar::storage {

class NimbarDatabase;

struct FileEventHints {
  static constexpr std::int64_t created = 1;  // the file was reported created since its last report
  static constexpr std::int64_t removed = 2;  // the file was reported removed since its last report
  std::int64_t rawValue = 0;
  bool contains(std::int64_t flag) const { return (rawValue & flag) == flag; }
  bool operator==(const FileEventHints&) const = default;
};

enum class FileVersionOp { create, change, delete_ };
constexpr auto enumOf(std::type_identity<FileVersionOp>) {
  return codec::enumeration<FileVersionOp>(
      "FileVersionOp", {{FileVersionOp::create, "create"}, {FileVersionOp::change, "change"}, {FileVersionOp::delete_, "delete"}});
}

// One recorded version (not the file-history message record of the shared library).
struct FileVersion {
  RunID runId;
  std::string path;
  std::int64_t seq = 0;
  std::int64_t ts = 0;
  FileVersionOp op = FileVersionOp::change;
  std::optional<std::string> hash;  // absent for a delete
  std::int64_t size = 0;
  bool stored = false;  // the content is in the blob store under `hash`
  bool operator==(const FileVersion&) const = default;
};

struct FileVersionOutcome {
  enum class Kind { recorded, unchanged, limitReached };
  Kind kind = Kind::unchanged;
  std::optional<FileVersion> version;  // for `recorded`
  static FileVersionOutcome recorded(FileVersion v) { return {Kind::recorded, std::move(v)}; }
  static FileVersionOutcome unchanged() { return {Kind::unchanged, std::nullopt}; }
  static FileVersionOutcome limitReached() { return {Kind::limitReached, std::nullopt}; }
  bool operator==(const FileVersionOutcome&) const = default;
};

// The runs whose recording has stopped; shared by copies of a store. The lock is held for one set
// operation only, never across a database call.
class StoppedRuns {
 public:
  bool contains(const RunID& id) const;
  void insert(const RunID& id);
  void remove(const RunID& id);

 private:
  mutable std::mutex lock_;
  std::set<RunID> runs_;
};

class FileVersionStore {
 public:
  static constexpr std::int64_t maxVersions = 5000;
  static constexpr std::int64_t maxStoredBytes = 268'435'456;
  static constexpr std::int64_t maxStoredFileBytes = 1'048'576;
  static constexpr std::size_t maxPathBytes = 4096;

  // The database must outlive the store and its copies.
  FileVersionStore(NimbarDatabase& database, BlobStore blobs, std::int64_t versionLimit = maxVersions,
                   std::int64_t storedBytesLimit = maxStoredBytes);

  // A present `hash` says the file exists with that content, an absent one that it is gone; `data`
  // is the content when the caller read it. The arguments must outlive the awaitable.
  asio::awaitable<FileVersionOutcome> record(const RunID& runId, const std::string& path, std::int64_t ts,
                                             const std::optional<std::string>& hash, std::int64_t size,
                                             const std::optional<std::string>& data, FileEventHints hints = {});
  // Ends recording for the run with a gap note (unless it has one).
  asio::awaitable<void> stop(const RunID& runId, std::int64_t ts, const std::string& reason);
  // Drops the run's blob references (deleting blobs nothing names) and its versions.
  asio::awaitable<void> removeRun(const RunID& runId);
  // With a path: its versions by seq; without: all of the run's by ts, path, seq.
  asio::awaitable<std::vector<FileVersion>> versions(const RunID& runId, const std::optional<std::string>& path);
  // The stored content of a version, or none when it has none.
  std::optional<std::string> content(const FileVersion& version) const;

  // A relative path of at most 4096 bytes, no NUL, whose '/'-pieces are neither empty, "." nor "..".
  static bool isValid(std::string_view path);
  // The first 512 scalars with controls, bidi and zero-width marks (and bytes that are not UTF-8)
  // as "?".
  static std::string printable(std::string_view text);

 private:
  NimbarDatabase* database_;
  BlobStore blobs_;
  std::int64_t versionLimit_;
  std::int64_t storedBytesLimit_;
  std::shared_ptr<StoppedRuns> stopped_;
};

}  // namespace nimbar::storage

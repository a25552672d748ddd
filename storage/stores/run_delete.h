// Removing an ended run for good: its rows (one transaction whose last step renames the run
// folder to ".deleting-<run id>"), the blobs nothing refers to any more (deleted while the writer
// is still held, so no later write can name a blob being unlinked), then the renamed folder,
// through descriptors: never following a link, never leaving the runs folder's device, at most
// 256 levels deep. `sweepDeletedFolders` at start renames back what a stopped daemon left before
// its commit and removes what it left after.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/foundation/identifiers.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/io/unique_fd.h"
#include "storage/folder/data_folder.h"
#include "storage/blobs/blob_store.h"

namespace nimbar::storage {

class NimbarDatabase;

class RunDelete {
 public:
  struct Outcome {
    std::int64_t blobsDeleted = 0;
    bool folderRemoved = false;
    bool operator==(const Outcome&) const = default;
  };

  static constexpr std::array<std::string_view, 11> runTables = {
      "events", "connections",    "exchanges", "drop_counters", "metrics",      "logs",
      "checkpoints", "applies", "direct_changes", "blob_refs", "file_versions"};
  static constexpr std::string_view trashPrefix = ".deleting-";
  static constexpr int maxDepth = 256;

  // The database must outlive the value.
  RunDelete(NimbarDatabase& database, BlobStore store, DataFolder data)
      : database_(&database), store_(std::move(store)), data_(std::move(data)) {}

  // "queued", "starting", "running", "paused" and any unknown text.
  static bool isLive(std::string_view state);
  // "run_" and the upper-case ULID exactly as the id prints it.
  static bool isCanonical(const RunID& id);

  asio::awaitable<Outcome> deleteRun(const RunID& id);
  // The run ids whose leftover folders were removed, in ascending order.
  asio::awaitable<std::vector<std::string>> sweepDeletedFolders();

  struct RunsFolder {
    UniqueFd data;
    UniqueFd runs;
  };
  // None when the data folder or its runs folder does not exist.
  static std::optional<RunsFolder> openRuns(const DataFolder& data);
  // A runs folder that exists but is no directory (or cannot be read) fails here.
  static void checkRunsFolder(const DataFolder& data);
  // Removes `name` of `parent` with everything below it (see kit/io/folder_walk.h).
  static void removeTree(int parent, std::string_view name, dev_t device, int depth);
  static std::string trashName(const RunID& id) { return std::string(trashPrefix) + id.rawValue(); }

  // "The run's data could not be removed (<what>): <system text>"
  static NimbarError failure(std::string_view what, int error);
  // "The run was deleted, but some of its files are left. <detail>. Nimbar tries the folder again
  // at its next start."
  static NimbarError leftBehind(std::string_view detail);

 private:
  static bool rename(const DataFolder& data, const std::string& from, const std::string& to);
  static bool removeEntry(const DataFolder& data, const std::string& name);
  static std::vector<std::string> markedNames(const DataFolder& data);

  NimbarDatabase* database_;
  BlobStore store_;
  DataFolder data_;
};

}  // namespace nimbar::storage

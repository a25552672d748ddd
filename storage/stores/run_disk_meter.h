// How much disk an ended run takes: the files of its folder (walked through descriptors, never
// following a link, never leaving the runs folder's device, hard links once, at most 256 levels)
// and the blobs only this run refers to. `bytes` counts only blocks no clone shares;
// `apparentBytes` the allocated size. The walk runs on the blocking pool. The stamp taken before
// measuring lets the guarded update store the totals only if no clean-up or other measure came
// between.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "kit/foundation/identifiers.h"
#include "kit/foundation/nimbar_error.h"
#include "storage/folder/data_folder.h"
#include "storage/blobs/blob_store.h"
#include "storage/stores/run_queries.h"

namespace nimbar::storage {

class NimbarDatabase;

class RunDiskMeter {
 public:
  static constexpr int maxDepth = 256;

  // The database must outlive the value.
  RunDiskMeter(NimbarDatabase& database, DataFolder data) : database_(&database), data_(std::move(data)) {}

  asio::awaitable<std::pair<RunDiskUse, RunDiskStamp>> measureStamped(const RunID& id);
  asio::awaitable<RunDiskUse> measure(const RunID& id);

  // The run's folder alone; zero when it is missing, a link or no folder.
  static RunDiskUse measureFolder(const DataFolder& data, const RunID& id);
  // Any folder by path; `device` defaults to the folder's own.
  static RunDiskUse measureTree(const std::string& path, std::optional<dev_t> device = std::nullopt);

  // "The run's size could not be measured (<what>): <system text>"
  static NimbarError failure(std::string_view what, int error);

 private:
  NimbarDatabase* database_;
  DataFolder data_;
};

}  // namespace nimbar::storage

#include "storage/stores/run_disk_meter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "kit/codec/enum_table.h"
#include "kit/foundation/content_hash.h"
#include "kit/io/folder_walk.h"
#include "kit/io/unique_fd.h"
#include "storage/schema/nimbar_database.h"
#include "storage/stores/blocking_pool.h"
#include "storage/stores/run_delete.h"

namespace nimbar::storage {
namespace {

using Code = NimbarError::Code;

RunDiskUse measureOpen(int fd, dev_t device) {
  io::TreeSize size;
  if (const auto failed = io::measureInside(fd, "the run folder", device, size)) {
    throw RunDiskMeter::failure(failed->name, failed->error);
  }
  return RunDiskUse{size.bytes, size.apparentBytes};
}

std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

}  // namespace

NimbarError RunDiskMeter::failure(std::string_view what, int error) {
  return NimbarError(Code::internal,
                     "The run's size could not be measured (" + std::string(what) + "): " + std::strerror(error));
}

RunDiskUse RunDiskMeter::measureFolder(const DataFolder& data, const RunID& id) {
  RunDelete::checkRunsFolder(data);
  const std::optional<RunDelete::RunsFolder> pair = RunDelete::openRuns(data);
  if (!pair) return {};
  UniqueFd run(::openat(pair->runs.get(), id.rawValue().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!run) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return {};
    throw failure("the run folder", errno);
  }
  struct stat runs {};
  if (::fstat(pair->runs.get(), &runs) != 0) throw failure("the runs folder", errno);
  return measureOpen(run.get(), runs.st_dev);
}

RunDiskUse RunDiskMeter::measureTree(const std::string& path, std::optional<dev_t> device) {
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return {};
    throw failure(path, errno);
  }
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) throw failure(path, errno);
  return measureOpen(folder.get(), device.value_or(st.st_dev));
}

asio::awaitable<std::pair<RunDiskUse, RunDiskStamp>> RunDiskMeter::measureStamped(const RunID& id) {
  if (!RunDelete::isCanonical(id)) throw NimbarError(Code::notFound, "The run does not exist.");
  struct Read {
    std::optional<Run> run;
    std::vector<std::string> blobs;
  };
  Read found = co_await database_->read([&](Connection& c) {
    Read r;
    r.run = run(c, id);
    if (r.run) {
      c.query(
           "SELECT DISTINCT sha FROM blob_refs WHERE runId = ?\nAND sha NOT IN (SELECT sha FROM blob_refs WHERE runId IS NOT ?)\n"
           "AND sha NOT IN (\nSELECT logBlob FROM image_builds WHERE logBlob IS NOT NULL)",
           id.rawValue(), id.rawValue())
          .each([&](const Row& row) { r.blobs.push_back(row.text("sha")); });
    }
    return r;
  });
  if (!found.run) throw NimbarError(Code::notFound, "The run does not exist.");
  if (RunDelete::isLive(enumText(found.run->state))) {
    throw NimbarError(Code::invalidState, "The run is not over. Its size is measured when it ends.");
  }
  const RunDiskStamp stamp{found.run->cleanedAt, found.run->diskMeasuredAt};
  auto work = [data = data_, id, hashes = std::move(found.blobs)] {
    RunDiskUse total = measureFolder(data, id);
    const BlobReader blobs(data);
    for (const std::string& hash : hashes) {
      if (!ContentHash::isSHA256Hex(hash)) continue;  // a text the blob store would refuse
      const std::filesystem::path path = blobs.path(hash);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A blob counts its allocated size in both totals.
      std::int64_t allocated = 0;
      if (st.st_blocks > 0 && __builtin_mul_overflow(static_cast<std::int64_t>(st.st_blocks), std::int64_t{512}, &allocated)) {
        allocated = std::numeric_limits<std::int64_t>::max();
      }
      total.bytes = add(total.bytes, allocated);
      total.apparentBytes = add(total.apparentBytes, allocated);
    }
    return total;
  };
  const RunDiskUse use = co_await onBlockingPool(work);
  co_return std::make_pair(use, stamp);
}

asio::awaitable<RunDiskUse> RunDiskMeter::measure(const RunID& id) { co_return (co_await measureStamped(id)).first; }

}  // namespace nimbar::storage

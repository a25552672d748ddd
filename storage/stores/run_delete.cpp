#include "storage/stores/run_delete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>

#include "kit/foundation/content_hash.h"
#include "kit/io/folder_walk.h"
#include "storage/blobs/blob_refs.h"
#include "storage/schema/nimbar_database.h"

namespace nimbar::storage {
namespace {

using Code = NimbarError::Code;

NimbarError noSuchRun() { return NimbarError(Code::notFound, "The run does not exist."); }

std::string text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const NimbarError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown error";
  }
}

}  // namespace

bool RunDelete::isLive(std::string_view state) {
  return state != "completed" && state != "failed" && state != "interrupted";
}

bool RunDelete::isCanonical(const RunID& id) {
  return id.rawValue() == std::string(RunIDPrefix::prefix) + id.ulid().string();
}

NimbarError RunDelete::failure(std::string_view what, int error) {
  return NimbarError(Code::internal,
                     "The run's data could not be removed (" + std::string(what) + "): " + std::strerror(error));
}

NimbarError RunDelete::leftBehind(std::string_view detail) {
  return NimbarError(Code::internal, "The run was deleted, but some of its files are left. " + std::string(detail) +
                                         ". Nimbar tries the folder again at its next start.");
}

void RunDelete::checkRunsFolder(const DataFolder& data) {
  struct stat st {};
  if (::lstat(data.runs().c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw failure("the runs folder", errno);
  }
  if (!S_ISDIR(st.st_mode)) throw failure("the runs folder", ENOTDIR);
}

std::optional<RunDelete::RunsFolder> RunDelete::openRuns(const DataFolder& data) {
  RunsFolder pair;
  pair.data.reset(::open(data.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pair.data) {
    if (errno == ENOENT) return std::nullopt;
    throw failure("the data folder", errno);
  }
  pair.runs.reset(::openat(pair.data.get(), "runs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!pair.runs) {
    if (errno == ENOENT) return std::nullopt;
    throw failure("the runs folder", errno);
  }
  return pair;
}

void RunDelete::removeTree(int parent, std::string_view name, dev_t device, int depth) {
  if (const auto failed = io::removeTree(parent, name, device, depth)) throw failure(failed->name, failed->error);
}

bool RunDelete::rename(const DataFolder& data, const std::string& from, const std::string& to) {
  const std::optional<RunsFolder> pair = openRuns(data);
  if (!pair) return false;
  // Exclusive, and a link is moved itself. A file system without RENAME_NOREPLACE (EINVAL) fails
  // too: a plain rename could replace a folder left by an earlier deletion.
  if (::renameat2(pair->runs.get(), from.c_str(), pair->runs.get(), to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == ENOENT) return false;
  throw failure("the run folder", errno);
}

bool RunDelete::removeEntry(const DataFolder& data, const std::string& name) {
  const std::optional<RunsFolder> pair = openRuns(data);
  if (!pair) return false;
  struct stat entry {};
  if (::fstatat(pair->runs.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    throw failure("the run folder", errno);
  }
  struct stat runs {};
  if (::fstat(pair->runs.get(), &runs) != 0) throw failure("the runs folder", errno);
  removeTree(pair->runs.get(), name, runs.st_dev, 0);
  return true;
}

std::vector<std::string> RunDelete::markedNames(const DataFolder& data) {
  const std::optional<RunsFolder> pair = openRuns(data);
  if (!pair) return {};
  std::vector<std::string> names;
  if (const int error = io::listFolder(pair->runs.get(), names)) throw failure("the runs folder", error);
  std::vector<std::string> marked;
  for (const std::string& name : names) {
    if (!name.starts_with(trashPrefix)) continue;
    const std::string rest = name.substr(trashPrefix.size());
    if (const std::optional<RunID> id = RunID::fromRawValue(rest); id && isCanonical(*id)) marked.push_back(rest);
  }
  std::sort(marked.begin(), marked.end());
  return marked;
}

asio::awaitable<RunDelete::Outcome> RunDelete::deleteRun(const RunID& id) {
  if (!isCanonical(id)) throw noSuchRun();
  checkRunsFolder(data_);
  const std::string runName = id.rawValue();
  const std::string trash = trashName(id);
  struct Written {
    bool marked = false;
    std::int64_t gone = 0;
    std::int64_t failed = 0;
  };
  const Written written = co_await database_->pool().writeWithoutTransaction([&](Connection& c) {
    Written w;
    std::set<std::string> candidates;
    try {
      c.transaction([&] {
        const std::optional<std::string> state = c.query("SELECT state FROM runs WHERE id = ?", runName).text();
        if (!state) throw noSuchRun();
        if (isLive(*state)) throw NimbarError(Code::invalidState, "The run has not ended. Stop it before deleting it.");
        c.query("SELECT DISTINCT sha FROM blob_refs WHERE runId = ?", runName).each([&](const Row& row) {
          candidates.insert(row.text("sha"));
        });
        c.query("SELECT DISTINCT hash FROM file_versions WHERE runId = ? AND hash IS NOT NULL", runName)
            .each([&](const Row& row) { candidates.insert(row.text("hash")); });
        c.execute("DELETE FROM changes WHERE changesetId IN (SELECT id FROM changesets WHERE runId = ?)", runName);
        c.execute("DELETE FROM changesets WHERE runId = ?", runName);
        c.execute("DELETE FROM events_fts WHERE runId = ?", runName);
        for (const std::string_view table : runTables) {
          c.execute("DELETE FROM " + std::string(table) + " WHERE runId = ?", runName);
        }
        c.execute("DELETE FROM vms\nWHERE runId = ? AND state = 'stopped' AND deleteAfter IS NULL", runName);
        c.execute("DELETE FROM runs WHERE id = ?", runName);
        w.marked = rename(data_, runName, trash);
      });
    } catch (...) {
      if (w.marked) {
        try {
          (void)rename(data_, trash, runName);
        } catch (const std::exception&) {
          // The first error is the one reported; the sweep at next start renames the folder back.
        }
      }
      throw;
    }
    // Still on the writer: no write can name one of these blobs again while it is unlinked.
    for (const std::string& hash : candidates) {
      if (!ContentHash::isSHA256Hex(hash)) continue;
      try {
        if (BlobRefs::isUnreferenced(c, hash) && store_.deleteBlob(hash)) ++w.gone;
      } catch (const std::exception&) {
        ++w.failed;
      }
    }
    return w;
  });
  if (written.marked) {
    try {
      (void)removeEntry(data_, trash);
    } catch (...) {
      throw leftBehind("The run's folder could not be removed: " + text(std::current_exception()));
    }
  }
  if (written.failed > 0) {
    throw leftBehind(std::to_string(written.failed) + " stored " + (written.failed == 1 ? "body" : "bodies") +
                     " could not be removed");
  }
  co_return Outcome{written.gone, written.marked};
}

asio::awaitable<std::vector<std::string>> RunDelete::sweepDeletedFolders() {
  checkRunsFolder(data_);
  const std::vector<std::string> marked = markedNames(data_);
  if (marked.empty()) co_return std::vector<std::string>{};
  const std::set<std::string> existing = co_await database_->read([](Connection& c) {
    std::set<std::string> ids;
    c.query("SELECT id FROM runs").each([&](const Row& row) { ids.insert(row.text("id")); });
    return ids;
  });
  std::vector<std::string> removed;
  for (const std::string& id : marked) {
    const std::string trash = std::string(trashPrefix) + id;
    try {
      if (existing.contains(id)) {
        (void)rename(data_, trash, id);
      } else if (removeEntry(data_, trash)) {
        removed.push_back(id);
      }
    } catch (const std::exception&) {
      // Left for the next start; the daemon starts all the same.
    }
  }
  co_return removed;
}

}  // namespace nimbar::storage

#include "storage/stores/file_version_store.h"

#include "kit/activity/event.h"
#include "kit/codec/enum_table.h"
#include "kit/foundation/content_hash.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/unicode/utf8.h"
#include "storage/blobs/blob_refs.h"
#include "storage/events/event_log.h"
#include "storage/schema/nimbar_database.h"

namespace nimbar::storage {
namespace {

using Code = NimbarError::Code;

std::optional<FileVersion> readVersion(const Row& row) {
  const std::optional<FileVersionOp> op = enumFrom<FileVersionOp>(row.text("op"));
  const std::optional<RunID> runId = RunID::fromRawValue(row.text("runId"));
  if (!op || !runId) return std::nullopt;
  FileVersion v;
  v.runId = *runId;
  v.op = *op;
  v.path = row.text("path");
  v.seq = row.int64("seq");
  v.ts = row.int64("ts");
  v.hash = row.optionalText("hash");
  v.size = row.int64("size");
  v.stored = row.int64("stored") == 1;
  return v;
}

std::vector<FileVersion> readVersions(Query query) {
  std::vector<FileVersion> out;
  query.each([&](const Row& row) {
    if (auto v = readVersion(row)) out.push_back(std::move(*v));
  });
  return out;
}

// The one gap note of this store per run: whichever cause comes first.
void writeGapOnce(Connection& c, const RunID& runId, std::int64_t ts, std::string summary,
                  const std::vector<std::pair<std::string, std::string>>& attributes) {
  if (c.query("SELECT COUNT(*) FROM events WHERE runId = ? AND kind = 'gap' AND source = ?", runId.rawValue(),
              enumText(EventSource::hostShare))
          .int64()
          .value_or(0) > 0) {
    return;
  }
  RecordJSON::Object attrs;
  for (const auto& [key, value] : attributes) attrs.emplace(key, RecordJSON(value));
  Event event;
  event.runId = runId;
  event.ts = ts;
  event.kind = EventKind::gap;
  event.source = EventSource::hostShare;
  event.trust = Trust::host;
  event.summary = std::move(summary);
  event.status = EventStatus::ok;
  event.attrs = RecordJSON(std::move(attrs));
  appendEvent(c, std::move(event), std::nullopt);
}

bool hidden(char32_t s) {
  return s < 0x20 || (s >= 0x7F && s <= 0x9F) || (s >= 0x200B && s <= 0x200F) || (s >= 0x2028 && s <= 0x202E) ||
         (s >= 0x2066 && s <= 0x2069) || s == 0xFEFF;
}

}  // namespace

bool StoppedRuns::contains(const RunID& id) const {
  std::lock_guard guard(lock_);
  return runs_.contains(id);
}

void StoppedRuns::insert(const RunID& id) {
  std::lock_guard guard(lock_);
  runs_.insert(id);
}

void StoppedRuns::remove(const RunID& id) {
  std::lock_guard guard(lock_);
  runs_.erase(id);
}

FileVersionStore::FileVersionStore(NimbarDatabase& database, BlobStore blobs, std::int64_t versionLimit,
                                   std::int64_t storedBytesLimit)
    : database_(&database),
      blobs_(std::move(blobs)),
      versionLimit_(versionLimit),
      storedBytesLimit_(storedBytesLimit),
      stopped_(std::make_shared<StoppedRuns>()) {}

bool FileVersionStore::isValid(std::string_view path) {
  if (path.empty() || path.size() > maxPathBytes || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string FileVersionStore::printable(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  std::optional<std::size_t> invalid = unicode::firstInvalidUTF8(text);
  for (int scalars = 0; scalars < 512 && pos < text.size(); ++scalars) {
    if (invalid && *invalid == pos) {
      // A byte that starts no valid sequence counts as one scalar, shown as "?".
      out.push_back('?');
      ++pos;
      const std::optional<std::size_t> next = unicode::firstInvalidUTF8(text.substr(pos));
      invalid = next ? std::optional<std::size_t>(pos + *next) : std::nullopt;
      continue;
    }
    const std::size_t end = invalid.value_or(text.size());
    const std::string_view valid = text.substr(0, end);
    const char32_t scalar = unicode::nextScalar(valid, pos);
    if (hidden(scalar)) {
      out.push_back('?');
    } else {
      unicode::appendUTF8(out, scalar);
    }
  }
  return out;
}

asio::awaitable<FileVersionOutcome> FileVersionStore::record(const RunID& runId, const std::string& path,
                                                             std::int64_t ts, const std::optional<std::string>& hash,
                                                             std::int64_t size, const std::optional<std::string>& data,
                                                             FileEventHints hints) {
  if (!isValid(path)) throw NimbarError(Code::invalidState, "Not a workspace path: \"" + path + "\".");
  if (hash && !ContentHash::isSHA256Hex(*hash)) {
    throw NimbarError(Code::invalidState, "\"" + *hash + "\" is not a content hash.");
  }
  if (data && (!hash || data->size() > static_cast<std::size_t>(maxStoredFileBytes) ||
               size != static_cast<std::int64_t>(data->size()) || ContentHash::sha256Hex(*data) != *hash)) {
    throw NimbarError(Code::invalidState, "The content does not match its hash.");
  }
  if (stopped_->contains(runId)) co_return FileVersionOutcome::limitReached();

  // Hashing, compressing and writing happen before the writer is asked; the rename into place
  // happens inside the write that names the blob.
  std::optional<PreparedBlob> prepared;
  if (data) prepared.emplace(blobs_.prepare(*data));

  struct Written {
    FileVersionOutcome outcome;
    bool stop = false;
  };
  const Written written = co_await database_->write([&](Connection& c) -> Written {
    const std::optional<FileVersion> newest =
        c.query("SELECT * FROM file_versions WHERE runId = ? AND path = ? ORDER BY seq DESC LIMIT 1", runId.rawValue(), path)
            .one([](const Row& row) { return readVersion(row); })
            .value_or(std::nullopt);
    std::optional<FileVersionOp> op;
    if (hash) {
      if (!newest) {
        op = hints.contains(FileEventHints::created) ? FileVersionOp::create : FileVersionOp::change;
      } else if (newest->op == FileVersionOp::delete_) {
        op = FileVersionOp::create;
      } else if (newest->hash != hash) {
        op = FileVersionOp::change;
      }
    } else if (newest ? newest->op != FileVersionOp::delete_
                      : hints.contains(FileEventHints::removed) && !hints.contains(FileEventHints::created)) {
      op = FileVersionOp::delete_;
    }
    if (!op) return Written{FileVersionOutcome::unchanged()};

    struct Totals {
      std::int64_t n = 0;
      std::int64_t bytes = 0;
    };
    const Totals totals =
        c.query(
             "SELECT COUNT(*) AS n, COALESCE(SUM(CASE WHEN stored = 1 THEN size END), 0)\n    AS bytes FROM file_versions "
             "WHERE runId = ?",
             runId.rawValue())
            .one([](const Row& row) {
              return Totals{row.optionalInt64("n").value_or(0), row.optionalInt64("bytes").value_or(0)};
            })
            .value_or(Totals{});
    std::int64_t wanted;
    const std::int64_t adding = data ? static_cast<std::int64_t>(data->size()) : 0;
    if (totals.n >= versionLimit_ || __builtin_add_overflow(totals.bytes, adding, &wanted) || wanted > storedBytesLimit_) {
      writeGapOnce(c, runId, ts, "File history stopped: the limit for this run was reached",
                   {{"versions", std::to_string(totals.n)}, {"storedBytes", std::to_string(totals.bytes)}});
      return Written{FileVersionOutcome::limitReached(), true};
    }
    if (prepared) {
      blobs_.commit(*prepared);
      c.execute("INSERT OR IGNORE INTO blob_refs (sha, runId) VALUES (?, ?)", prepared->hash(), runId.rawValue());
    }
    FileVersion v;
    v.runId = runId;
    v.path = path;
    if (newest && __builtin_add_overflow(newest->seq, 1, &v.seq)) {
      throw NimbarError(Code::internal, "The file history of " + printable(path) + " has no version number left.");
    }
    if (!newest) v.seq = 1;
    v.ts = ts;
    v.op = *op;
    v.hash = hash;
    v.size = hash ? size : 0;
    v.stored = data.has_value();
    c.execute("INSERT INTO file_versions (runId, path, seq, ts, op, hash, size, stored)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              runId.rawValue(), v.path, v.seq, v.ts, enumText(v.op), v.hash, v.size, v.stored);
    Event event;
    event.runId = runId;
    event.ts = ts;
    event.kind = EventKind::file;
    event.source = EventSource::hostShare;
    event.trust = Trust::host;
    event.summary = std::string(enumText(v.op)) + " " + printable(path);
    event.status = EventStatus::ok;
    event.attrs = RecordJSON(RecordJSON::Object{{"op", RecordJSON(enumText(v.op))},
                                                {"path", RecordJSON(path)},
                                                {"seq", RecordJSON(std::to_string(v.seq))}});
    appendEvent(c, std::move(event), std::nullopt);
    return Written{FileVersionOutcome::recorded(std::move(v))};
  });
  // Marked only once the gap note is committed, so a failed note is tried again.
  if (written.stop) stopped_->insert(runId);
  co_return written.outcome;
}

asio::awaitable<void> FileVersionStore::stop(const RunID& runId, std::int64_t ts, const std::string& reason) {
  if (stopped_->contains(runId)) co_return;
  stopped_->insert(runId);
  co_await database_->write(
      [&](Connection& c) { writeGapOnce(c, runId, ts, "File history stopped: " + reason, {}); });
}

asio::awaitable<void> FileVersionStore::removeRun(const RunID& runId) {
  const std::vector<std::string> hashes = co_await database_->read([&](Connection& c) {
    std::vector<std::string> out;
    c.query("SELECT DISTINCT hash FROM file_versions WHERE runId = ? AND stored = 1", runId.rawValue())
        .each([&](const Row& row) {
          if (auto h = row.optionalText("hash")) out.push_back(std::move(*h));
        });
    return out;
  });
  BlobRefs refs(*database_, blobs_);
  for (const std::string& hash : hashes) {
    if (!ContentHash::isSHA256Hex(hash)) continue;
    (void)co_await refs.remove(hash, runId);
  }
  co_await database_->write([&](Connection& c) { c.execute("DELETE FROM file_versions WHERE runId = ?", runId.rawValue()); });
  stopped_->remove(runId);
}

asio::awaitable<std::vector<FileVersion>> FileVersionStore::versions(const RunID& runId,
                                                                     const std::optional<std::string>& path) {
  co_return co_await database_->read([&](Connection& c) {
    if (path) {
      return readVersions(c.query("SELECT * FROM file_versions WHERE runId = ? AND path = ? ORDER BY seq", runId.rawValue(), *path));
    }
    return readVersions(c.query("SELECT * FROM file_versions WHERE runId = ? ORDER BY ts, path, seq", runId.rawValue()));
  });
}

std::optional<std::string> FileVersionStore::content(const FileVersion& version) const {
  if (!version.stored || !version.hash) return std::nullopt;
  return blobs_.get(*version.hash);
}

}  // namespace nimbar::storage

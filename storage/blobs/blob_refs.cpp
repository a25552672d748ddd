#include "storage/blobs/blob_refs.h"

#include "kit/foundation/content_hash.h"
#include "kit/foundation/nimbar_error.h"
#include "storage/db/connection.h"
#include "storage/schema/nimbar_database.h"

namespace nimbar::storage {
namespace {

void requireHash(std::string_view hash) {
  if (!ContentHash::isSHA256Hex(hash))
    throw NimbarError(NimbarError::Code::invalidState, "\"" + std::string(hash) + "\" is not a blob hash.");
}

}  // namespace

void BlobRefs::insert(Connection& connection, std::string_view hash, const RunID& run) {
  requireHash(hash);
  connection.execute("INSERT OR IGNORE INTO blob_refs (sha, runId) VALUES (?, ?)", hash, run.rawValue());
}

bool BlobRefs::isUnreferenced(Connection& connection, std::string_view hash) {
  const std::int64_t refs = connection.query("SELECT COUNT(*) FROM blob_refs WHERE sha = ?", hash).int64().value_or(0);
  const std::int64_t logs =
      connection.query("SELECT COUNT(*) FROM image_builds WHERE logBlob = ?", hash).int64().value_or(0);
  return refs == 0 && logs == 0;
}

asio::awaitable<std::string> BlobRefs::store(std::string_view bytes, RunID run) {
  // The slow part (hash, compression, fsync) happens before the writer is taken.
  PreparedBlob prepared = store_.prepare(bytes);
  co_await database_->write([&](Connection& c) {
    store_.commit(prepared);
    insert(c, prepared.hash(), run);
  });
  co_return prepared.hash();
}

asio::awaitable<void> BlobRefs::add(std::string hash, RunID run) {
  co_await database_->write([&](Connection& c) {
    if (!store_.contains(hash)) throw NimbarError(NimbarError::Code::notFound, "No blob " + hash + " to reference.");
    insert(c, hash, run);
  });
}

asio::awaitable<bool> BlobRefs::remove(std::string hash, RunID run) {
  requireHash(hash);
  const std::set<std::string> deleted =
      co_await removeAndCollect("DELETE FROM blob_refs WHERE sha = ? AND runId = ? RETURNING sha",
                                Arguments().add(hash).add(run.rawValue()));
  co_return deleted.contains(hash);
}

asio::awaitable<std::set<std::string>> BlobRefs::removeAll(RunID run) {
  co_return co_await removeAndCollect("DELETE FROM blob_refs WHERE runId = ? RETURNING sha",
                                       Arguments().add(run.rawValue()));
}

asio::awaitable<std::set<std::string>> BlobRefs::removeAndCollect(std::string sql, Arguments arguments) {
  co_return co_await database_->pool().writeWithoutTransaction([&](Connection& c) {
    std::set<std::string> removed;
    c.transaction([&] {
      c.query(sql, arguments).each([&](const Row& row) { removed.insert(row.text("sha")); });
    });
    // Still on the writer: no reference can be added between this check and the deletion.
    std::set<std::string> deleted;
    for (const std::string& h : removed) {
      if (isUnreferenced(c, h) && store_.deleteBlob(h)) deleted.insert(h);
    }
    return deleted;
  });
}

asio::awaitable<bool> BlobRefs::deleteIfUnreferenced(std::string hash) {
  co_return co_await database_->pool().writeWithoutTransaction(
      [&](Connection& c) { return isUnreferenced(c, hash) && store_.deleteBlob(hash); });
}

asio::awaitable<std::int64_t> BlobRefs::referenceCount(std::string hash) {
  co_return co_await database_->read([&](Connection& c) {
    return c.query("SELECT COUNT(*) FROM blob_refs WHERE sha = ?", hash).int64().value_or(0);
  });
}

}  // namespace nimbar::storage

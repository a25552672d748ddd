// Which runs refer to which blobs (table blob_refs, key sha and runId), and the deletion of a
// blob file once nothing names it: no blob_refs row and no image build's logBlob.
//
// Every change and every deletion runs on the database's one writer. `store` prepares the blob
// file before it asks for the writer and only renames it into place inside the write access that
// inserts the reference; the removing operations delete rows in a transaction of their own and
// then, still holding the writer, delete each file whose hash nothing names any more. So no
// reference can be made between that check and the deletion.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "kit/foundation/identifiers.h"
#include "storage/blobs/blob_store.h"
#include "storage/db/database_value.h"

namespace nimbar::storage {

class Connection;
class NimbarDatabase;

class BlobRefs {
 public:
  BlobRefs(NimbarDatabase& database, BlobStore store) : database_(&database), store_(std::move(store)) {}

  const BlobStore& store() const noexcept { return store_; }

  // Stores the bytes (compressed and synced on the calling thread, before the writer is asked)
  // and refers the run to them, in one write access; returns the hash. When the insert fails
  // the file stays, unreferenced. The bytes must stay alive until the awaitable has finished.
  asio::awaitable<std::string> store(std::string_view bytes, RunID run);
  // Refers the run to an existing blob: notFound "No blob <h> to reference." when it has no file.
  asio::awaitable<void> add(std::string hash, RunID run);
  // Drops the run's reference; true when the blob file was deleted because nothing names it now.
  asio::awaitable<bool> remove(std::string hash, RunID run);
  // Drops every reference of the run; the hashes whose files were deleted.
  asio::awaitable<std::set<std::string>> removeAll(RunID run);
  // Deletes the blob file when nothing names it; true when a file was deleted.
  asio::awaitable<bool> deleteIfUnreferenced(std::string hash);
  // The number of blob_refs rows of the hash (build logs are not counted).
  asio::awaitable<std::int64_t> referenceCount(std::string hash);

  // True when neither blob_refs nor image_builds.logBlob names the hash.
  static bool isUnreferenced(Connection& connection, std::string_view hash);
  // Inserts the reference unless it exists; invalidState for a text that is no blob hash. For
  // callers that commit a prepared blob in their own write access.
  static void insert(Connection& connection, std::string_view hash, const RunID& run);

 private:
  asio::awaitable<std::set<std::string>> removeAndCollect(std::string sql, Arguments arguments);

  NimbarDatabase* database_;
  BlobStore store_;
};

}  // namespace nimbar::storage

// Content-addressed blob files in the data folder's `blobs` folder: each content is stored once,
// compressed (blob_container.h), under the SHA-256 of its bytes as 64 lowercase hex digits:
// blobs/<h[0..2]>/<h[2..4]>/<h>.lz4, folders 0700, files 0600. Rows name blobs by that hash.
//
// `BlobReader` is the read-only side (path, test, verified read). `BlobStore` adds writing and
// deleting. A write is two steps so that a caller can keep slow work out of the database writer:
// `prepare` (anywhere) hashes, compresses and writes a finished temporary file ".tmp-<UUID>";
// `commit` (inside the write access that inserts the row naming the blob) renames it into place,
// or drops it when the blob is already there. Deletions also run on the writer, after the check
// for references (blob_refs.h), so a blob that a commit has just named can never be deleted in
// between. `put` is both steps at once, for callers that name the blob nowhere.
//
// Every operation throws NimbarError and blocks the calling thread on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/folder/data_folder.h"

namespace nimbar::storage {

class NimbarDatabase;

class BlobReader {
 public:
  explicit BlobReader(DataFolder folder) : folder_(std::move(folder)) {}

  const DataFolder& folder() const noexcept { return folder_; }

  // The blob file of `hash`; invalidState "\"<text>\" is not a blob hash." for any text that is
  // not 64 lowercase hex digits (every operation taking a hash checks it first).
  std::filesystem::path path(std::string_view hash) const;
  // True when anything is at the blob's path (lstat: a link is not followed).
  bool contains(std::string_view hash) const;
  // The content, decompressed and checked against its hash. notFound "No blob <h>." when there
  // is no file; internal "The blob <h> could not be read: ...", "The blob <h> is damaged: it does
  // not decompress." or "The blob <h> is damaged: its content does not match its hash.".
  std::string get(std::string_view hash) const;

  bool operator==(const BlobReader&) const = default;

 private:
  DataFolder folder_;
};

// A blob between `prepare` and `commit`: its hash and, unless the blob already existed when it
// was prepared, a finished temporary file that goes away with this object if never committed.
// When the blob existed, it keeps a view of the content instead, so that a commit can still write
// the blob should it have been deleted meanwhile: the content must outlive the commit.
class PreparedBlob {
 public:
  PreparedBlob(PreparedBlob&& other) noexcept;
  PreparedBlob& operator=(PreparedBlob&&) = delete;
  PreparedBlob(const PreparedBlob&) = delete;
  PreparedBlob& operator=(const PreparedBlob&) = delete;
  ~PreparedBlob();

  const std::string& hash() const noexcept { return hash_; }
  // The temporary file, empty when none was written.
  const std::filesystem::path& temporaryFile() const noexcept { return temporary_; }

 private:
  friend class BlobStore;
  PreparedBlob(std::string hash, std::filesystem::path temporary, std::string_view content)
      : hash_(std::move(hash)), temporary_(std::move(temporary)), content_(content) {}
  void discard() noexcept;

  std::string hash_;
  std::filesystem::path temporary_;
  std::string_view content_;
};

class BlobStore {
 public:
  explicit BlobStore(DataFolder folder) : reader_(std::move(folder)) {}

  // The blob store of the data folder that holds the database's file, opened read-only (nothing
  // is made); none when that folder is no data folder or cannot be opened.
  static std::optional<BlobStore> beside(const NimbarDatabase& database);

  const DataFolder& folder() const noexcept { return reader_.folder(); }
  const BlobReader& reader() const noexcept { return reader_; }
  std::filesystem::path path(std::string_view hash) const { return reader_.path(hash); }
  bool contains(std::string_view hash) const { return reader_.contains(hash); }
  std::string get(std::string_view hash) const { return reader_.get(hash); }

  // Stores `bytes` (at most BlobContainer::maxContentBytes) and returns its hash. An existing
  // blob file is trusted and left untouched. internal "A blob could not be compressed: ..." or
  // "A blob could not be written: ..."; the folder errors of DataFolder::ensureDirectory with the
  // label "A blob folder". A failure leaves no temporary file behind.
  std::string put(std::string_view bytes) const;

  // The first step of `put`: nothing but a temporary file changes, so any thread may run it.
  PreparedBlob prepare(std::string_view bytes) const;
  // The second step, inside the write access that names the blob: renames the temporary file to
  // the blob's name and syncs the folder, or drops it when the blob exists. A blob deleted since
  // `prepare` saw it is written again. Afterwards the prepared blob holds no file.
  void commit(PreparedBlob& prepared) const;

  // Removes the blob file: true when one was removed, false when there was none. The hex folders
  // stay. internal "The blob <h> could not be deleted: ...". Callers outside blob_refs.h must
  // know that nothing names the blob.
  bool deleteBlob(std::string_view hash) const;

  bool operator==(const BlobStore&) const = default;

 private:
  // Compresses and writes a finished temporary file beside the blob's final name.
  std::filesystem::path writeTemporary(std::string_view hash, std::string_view bytes) const;
  void moveIntoPlace(const std::filesystem::path& temporary, std::string_view hash) const;

  BlobReader reader_;
};

}  // namespace nimbar::storage

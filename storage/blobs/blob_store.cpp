#include "storage/blobs/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "kit/foundation/content_hash.h"
#include "kit/foundation/identifiers.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/io/atomic_file.h"
#include "kit/io/unique_fd.h"
#include "storage/blobs/blob_container.h"
#include "storage/schema/nimbar_database.h"

namespace nimbar::storage {
namespace {

using Code = NimbarError::Code;

std::string systemText(int error) { return std::system_category().message(error); }

NimbarError notAHash(std::string_view text) {
  return NimbarError(Code::invalidState, "\"" + std::string(text) + "\" is not a blob hash.");
}

NimbarError writeFailure(int error) {
  return NimbarError(Code::internal, "A blob could not be written: " + systemText(error));
}

NimbarError damaged(std::string_view hash) {
  return NimbarError(Code::internal, "The blob " + std::string(hash) + " is damaged: it does not decompress.");
}

int syncFolder(const std::filesystem::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  return io::fsyncRetrying(fd.get());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// BlobReader

std::filesystem::path BlobReader::path(std::string_view hash) const {
  if (!ContentHash::isSHA256Hex(hash)) throw notAHash(hash);
  return folder_.blobs() / hash.substr(0, 2) / hash.substr(2, 2) / (std::string(hash) + ".lz4");
}

bool BlobReader::contains(std::string_view hash) const {
  const std::filesystem::path file = path(hash);
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0;
}

std::string BlobReader::get(std::string_view hash) const {
  const std::filesystem::path file = path(hash);
  const std::string h(hash);
  const auto unreadable = [&](int error) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return NimbarError(Code::notFound, "No blob " + h + ".");
    return NimbarError(Code::internal, "The blob " + h + " could not be read: " + systemText(error));
  };
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw unreadable(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw unreadable(errno);
  if (!S_ISREG(st.st_mode)) throw unreadable(EINVAL);
  // A file larger than any blob can be is damaged; it is never read into memory.
  if (static_cast<std::uint64_t>(st.st_size) > BlobContainer::maxStoredBytes) throw damaged(hash);
  std::string stored(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (true) {
    if (got == stored.size()) stored.resize(got + 4096);  // the file may have grown
    const ssize_t n = ::read(fd.get(), stored.data() + got, stored.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw unreadable(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > BlobContainer::maxStoredBytes) throw damaged(hash);
  }
  stored.resize(got);
  std::optional<std::string> content = BlobContainer::decode(stored);
  if (!content) throw damaged(hash);
  if (ContentHash::sha256Hex(std::string_view(*content)) != hash)
    throw NimbarError(Code::internal, "The blob " + h + " is damaged: its content does not match its hash.");
  return std::move(*content);
}

// ---------------------------------------------------------------------------------------------
// PreparedBlob

PreparedBlob::PreparedBlob(PreparedBlob&& other) noexcept
    : hash_(std::move(other.hash_)), temporary_(std::exchange(other.temporary_, {})), content_(other.content_) {}

PreparedBlob::~PreparedBlob() { discard(); }

void PreparedBlob::discard() noexcept {
  if (temporary_.empty()) return;
  ::unlink(temporary_.c_str());  // a leftover would only cost space; it is never read as a blob
  temporary_.clear();
}

// ---------------------------------------------------------------------------------------------
// BlobStore

std::optional<BlobStore> BlobStore::beside(const NimbarDatabase& database) {
  try {
    std::optional<DataFolder> folder = DataFolder::openReadOnly(database.url().parent_path());
    if (!folder) return std::nullopt;
    return BlobStore(std::move(*folder));
  } catch (const NimbarError&) {
    return std::nullopt;  // no blob store beside this database: the caller goes without one
  }
}

std::string BlobStore::put(std::string_view bytes) const {
  PreparedBlob prepared = prepare(bytes);
  commit(prepared);
  return prepared.hash();
}

PreparedBlob BlobStore::prepare(std::string_view bytes) const {
  std::string hash = ContentHash::sha256Hex(bytes);
  if (contains(hash)) return PreparedBlob(std::move(hash), {}, bytes);
  std::filesystem::path temporary = writeTemporary(hash, bytes);
  return PreparedBlob(std::move(hash), std::move(temporary), {});
}

void BlobStore::commit(PreparedBlob& prepared) const {
  const std::string& hash = prepared.hash();
  if (prepared.temporary_.empty()) {
    if (contains(hash)) return;
    // Deleted since it was prepared: write it now, inside the caller's write access.
    prepared.temporary_ = writeTemporary(hash, prepared.content_);
  } else if (contains(hash)) {
    prepared.discard();
    return;
  }
  moveIntoPlace(std::exchange(prepared.temporary_, {}), hash);
}

std::filesystem::path BlobStore::writeTemporary(std::string_view hash, std::string_view bytes) const {
  if (bytes.size() > BlobContainer::maxContentBytes)
    throw NimbarError(Code::internal, "A blob could not be compressed: the content is larger than " +
                                          std::to_string(BlobContainer::maxContentBytes) + " bytes.");
  const std::string stored = BlobContainer::encode(bytes);
  const std::filesystem::path file = path(hash);
  const std::filesystem::path second = file.parent_path();
  DataFolder::ensureDirectory(second.parent_path(), 0700, "A blob folder");
  DataFolder::ensureDirectory(second, 0700, "A blob folder");
  std::filesystem::path temporary = second / (".tmp-" + newUUIDText());
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw writeFailure(errno);
  int error = io::writeAll(fd.get(), stored);
  if (error == 0 && ::fchmod(fd.get(), 0600) != 0) error = errno;
  if (error == 0) error = io::fsyncRetrying(fd.get());
  fd.reset();
  if (error != 0) {
    ::unlink(temporary.c_str());
    throw writeFailure(error);
  }
  return temporary;
}

void BlobStore::moveIntoPlace(const std::filesystem::path& temporary, std::string_view hash) const {
  const std::filesystem::path file = path(hash);
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw writeFailure(error);
  }
  // Without this a crash could lose the name while the row that names the blob survives.
  if (const int error = syncFolder(file.parent_path()); error != 0) throw writeFailure(error);
}

bool BlobStore::deleteBlob(std::string_view hash) const {
  const std::filesystem::path file = path(hash);
  if (::unlink(file.c_str()) == 0) return true;
  const int error = errno;
  if (error == ENOENT) return false;
  throw NimbarError(Code::internal, "The blob " + std::string(hash) + " could not be deleted: " + systemText(error));
}

}  // namespace nimbar::storage

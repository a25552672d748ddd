#include "daemon/nimbard/vm/disk_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "kit/foundation/content_hash.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/io/folder_walk.h"
#include "kit/io/unique_fd.h"

namespace nimbar::daemon {

namespace {

namespace fs = std::filesystem;
using Code = NimbarError::Code;

std::string nameOf(const fs::path& p) {
  auto name = p.filename();
  if (name.empty()) name = p.parent_path().filename();
  return name.string();
}

NimbarError failure(int error, const std::string& action) {
  Code code = Code::internal;
  if (error == ENOENT) code = Code::notFound;
  else if (error == EEXIST) code = Code::conflict;
  else if (error == ENOSPC || error == EDQUOT) code = Code::capacity;
  return NimbarError(code, "Could not " + action + ": " + std::strerror(error) + ".");
}

// An O_PATH descriptor of `name` in `dirFd`, the entry itself and never what a link points to.
UniqueFd openEntry(int dirFd, const char* name, int extra = 0) {
  return UniqueFd(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | extra));
}

// chmod of exactly the inode behind an O_PATH descriptor (fchmod refuses O_PATH descriptors).
int chmodOf(int pathFd, mode_t mode) {
  const std::string proc = "/proc/self/fd/" + std::to_string(pathFd);
  return ::chmod(proc.c_str(), mode) == 0 ? 0 : errno;
}

// A readable descriptor of a folder held as O_PATH.
UniqueFd readable(int pathFd) { return UniqueFd(::openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

struct Listing {
  std::vector<std::string> names;
  int error = 0;
};

Listing list(int folderFd) {
  Listing out;
  out.error = io::listFolder(folderFd, out.names);
  return out;
}

// The folder at `path` itself, refused when it is a link.
UniqueFd openFolder(const fs::path& path, const std::string& name) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw failure(errno, "look at " + name);
  return fd;
}

}  // namespace

void DiskOps::clone(const fs::path& from, const fs::path& to, io::FileCloneOps& ops) {
  const std::string source = nameOf(from);
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) throw failure(errno, "look at " + source);
  if (!S_ISREG(st.st_mode)) throw NimbarError(Code::invalidState, source + " is not a plain file.");
  const UniqueFd src(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) throw failure(errno, "clone " + source);
  auto result = io::cloneFileNoThrow(src.get(), AT_FDCWD, to.c_str(), ops);
  if (result.error != 0) throw failure(result.error, "clone " + source);
  // Created 0600, but the umask may have taken bits away.
  if (::fchmod(result.file.get(), 0600) != 0) {
    const int error = errno;
    result.file.reset();
    ::unlink(to.c_str());  // our own new file; the mode failure is what the caller needs to hear
    throw failure(error, "set the mode of " + nameOf(to));
  }
}

void DiskOps::grow(const fs::path& file, std::uint64_t newSize) {
  const std::string name = nameOf(file);
  const UniqueFd fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw failure(errno, "open " + name);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw failure(errno, "read the size of " + name);
  if (!S_ISREG(st.st_mode)) throw NimbarError(Code::invalidState, name + " is not a file.");
  if (newSize > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw NimbarError(Code::invalidState, "The disk size is too large.");
  const auto current = static_cast<std::uint64_t>(st.st_size);
  if (newSize < current)
    throw NimbarError(Code::invalidState, "A disk is never made smaller. " + name + " is " + std::to_string(current) +
                                              " bytes and the new size is " + std::to_string(newSize) + " bytes.");
  if (newSize == current) return;
  while (::ftruncate(fd.get(), static_cast<off_t>(newSize)) != 0) {
    if (errno != EINTR) throw failure(errno, "grow " + name);
  }
}

std::string DiskOps::sha256Hex(const fs::path& file) {
  const std::string name = nameOf(file);
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw failure(errno, "open " + name);
  // Advice only: a disk read once for its digest should not push everything else out of the cache.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<std::byte> buffer(static_cast<std::size_t>(hashChunkBytes));
  SHA256Stream digest;
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failure(errno, "read " + name);
    }
    if (n == 0) break;
    digest.update({buffer.data(), static_cast<std::size_t>(n)});
    (void)::posix_fadvise(fd.get(), offset, n, POSIX_FADV_DONTNEED);
    offset += n;
  }
  return digest.finishHex();
}

void DiskOps::seal(const fs::path& folder) {
  const std::string name = nameOf(folder);
  const UniqueFd at = openFolder(folder, name);
  const UniqueFd dir = readable(at.get());
  if (!dir) throw failure(errno, "look at " + name);
  const Listing listing = list(dir.get());
  if (listing.error != 0)
    throw NimbarError(Code::internal, "Could not list " + name + ": " + std::strerror(listing.error) + ".");
  // Every entry is looked at before anything changes, so a refused folder stays as it was.
  std::vector<UniqueFd> files;
  for (const auto& entry : listing.names) {
    UniqueFd fd = openEntry(dir.get(), entry.c_str());
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) throw failure(errno, "look at " + entry);
    if (!S_ISREG(st.st_mode))
      throw NimbarError(Code::invalidState, entry + " is not a plain file, so the folder cannot be sealed.");
    files.push_back(std::move(fd));
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    if (const int e = chmodOf(files[i].get(), 0444); e != 0) throw failure(e, "set the mode of " + listing.names[i]);
  if (const int e = chmodOf(at.get(), 0555); e != 0) throw failure(e, "set the mode of " + name);
}

void DiskOps::unseal(const fs::path& folder) {
  const std::string name = nameOf(folder);
  const UniqueFd at = openFolder(folder, name);
  if (const int e = chmodOf(at.get(), 0700); e != 0) throw failure(e, "set the mode of " + name);
  const UniqueFd dir = readable(at.get());
  if (!dir) throw failure(errno, "look at " + name);
  const Listing listing = list(dir.get());
  if (listing.error != 0)
    throw NimbarError(Code::internal, "Could not list " + name + ": " + std::strerror(listing.error) + ".");
  for (const auto& entry : listing.names) {
    const UniqueFd fd = openEntry(dir.get(), entry.c_str());
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      if (errno == ENOENT) continue;
      throw failure(errno, "look at " + entry);
    }
    if (!S_ISREG(st.st_mode)) continue;  // links and folders stay as they are
    if (const int e = chmodOf(fd.get(), 0600); e != 0) throw failure(e, "set the mode of " + entry);
  }
}

void DiskOps::deleteFolder(const fs::path& folder) {
  const std::string name = nameOf(folder);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw failure(errno, "look at " + name);
  }
  if (!S_ISDIR(st.st_mode)) throw NimbarError(Code::invalidState, name + " is not a folder.");
  unseal(folder);
  // The walk never follows a link, never leaves the folder's file system and gives every folder
  // owner rights before emptying it.
  const fs::path target = folder.filename().empty() ? folder.parent_path() : folder;  // "vm-1/" is "vm-1"
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const UniqueFd parentFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto failed = parentFd ? io::removeTree(parentFd.get(), target.filename().string(), st.st_dev)
                               : std::optional<io::WalkFailure>(io::WalkFailure{name, errno});
  if (failed) throw NimbarError(Code::internal, "Could not delete " + name + ": " + std::strerror(failed->error) + ".");
}

}  // namespace nimbar::daemon

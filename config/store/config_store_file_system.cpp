#include "config/store/config_store_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kit/foundation/diagnostic.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/io/atomic_file.h"
#include "kit/io/unique_fd.h"

namespace nimbar::config {

std::string_view rawText(AtomicSaveStep step) noexcept {
  switch (step) {
    case AtomicSaveStep::createTemporary: return "createTemporary";
    case AtomicSaveStep::write: return "write";
    case AtomicSaveStep::synchronizeFile: return "synchronizeFile";
    case AtomicSaveStep::rename: return "rename";
    case AtomicSaveStep::synchronizeFolder: return "synchronizeFolder";
  }
  return "";
}

std::optional<AtomicSaveStep> atomicSaveStep(std::string_view text) noexcept {
  for (const auto step : allAtomicSaveSteps)
    if (rawText(step) == text) return step;
  return std::nullopt;
}

namespace {

[[noreturn]] void fail(std::string_view action, const std::string& path, int error) {
  throw NimbarError(NimbarError::Code::internal, "Could not " + std::string(action) + " " +
                                                     Diagnostic::displayPath(path, currentHomeFolder()) + ": " +
                                                     std::strerror(error) + ".");
}

void checkBits(mode_t permissions) {
  // The store passes 0600 and 0700 only; anything past a file mode is a programming error.
  if (permissions > 0xFFFF) std::abort();
}

// The folder that holds an item, opened with no link followed from the settings root down (folders
// above the root may be links: a home folder moved elsewhere), and the item's own name.
struct Place {
  UniqueFd folder;
  std::string name;
  int error = 0;
};

Place placeOf(const std::string& root, const std::string& path) {
  Place place;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || path.size() == slash + 1) {
    place.error = EINVAL;
    return place;
  }
  place.name = path.substr(slash + 1);
  if (place.name == "." || place.name == "..") {
    place.error = EINVAL;
    return place;
  }
  const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  const std::string prefix = root == "/" ? root : root + "/";
  const bool atRoot = parent == root;
  const bool belowRoot = parent.size() > prefix.size() && parent.compare(0, prefix.size(), prefix) == 0;
  if (!atRoot && !belowRoot) {
    place.folder = UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!place.folder) place.error = errno;
    return place;
  }
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootFd) {
    place.error = errno;
    struct stat info {};
    // O_DIRECTORY on a link answers ENOTDIR; a link is a link.
    if (place.error == ENOTDIR && ::lstat(root.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) place.error = ELOOP;
    return place;
  }
  if (atRoot) {
    place.folder = std::move(rootFd);
    return place;
  }
  auto opened = io::openBeneathNoThrow(rootFd.get(), parent.substr(prefix.size()), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  place.folder = std::move(opened.fd);
  place.error = opened.error;
  return place;
}

Place placeOrFail(const std::string& root, const std::string& path, std::string_view action) {
  auto place = placeOf(root, path);
  if (!place.folder) fail(action, path, place.error);
  return place;
}

// F_FULLFSYNC has no Linux counterpart; fsync flushes the file to stable storage.
void flush(int fd, const std::string& path) {
  if (const int error = io::fsyncRetrying(fd)) fail("flush", path, error);
}

}  // namespace

LocalConfigStoreFileSystem::LocalConfigStoreFileSystem(std::string settingsRoot,
                                                       std::shared_ptr<const platform::NameCase> nameCase)
    : base_(settingsRoot, std::move(nameCase)), root_(base_.settingsRoot()) {}

void LocalConfigStoreFileSystem::makeDirectory(const std::string& path, mode_t permissions) const {
  checkBits(permissions);
  const auto place = placeOrFail(root_, path, "create the folder");
  if (::mkdirat(place.folder.get(), place.name.c_str(), permissions) != 0) fail("create the folder", path, errno);
  // The bits go on the new folder's own descriptor, so the creation mask cannot narrow them and a
  // link put in its place cannot redirect them.
  UniqueFd made(::openat(place.folder.get(), place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made) fail("set the permissions of", path, errno);
  if (::fchmod(made.get(), permissions) != 0) fail("set the permissions of", path, errno);
}

void LocalConfigStoreFileSystem::setPermissionsWithoutFollowingLinks(mode_t permissions, const std::string& path) const {
  checkBits(permissions);
  const auto place = placeOrFail(root_, path, "set the permissions of");
  UniqueFd item(::openat(place.folder.get(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!item) fail("set the permissions of", path, errno);
  struct stat info {};
  if (::fstat(item.get(), &info) != 0) fail("set the permissions of", path, errno);
  // Linux keeps no bits of a link's own; its target is never touched.
  if (S_ISLNK(info.st_mode)) fail("set the permissions of", path, EOPNOTSUPP);
  const std::string self = "/proc/self/fd/" + std::to_string(item.get());
  if (::chmod(self.c_str(), permissions) != 0) fail("set the permissions of", path, errno);
}

void LocalConfigStoreFileSystem::createExclusiveFile(const std::string& path, mode_t permissions) const {
  checkBits(permissions);
  const auto place = placeOrFail(root_, path, "create");
  UniqueFd file(::openat(place.folder.get(), place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         permissions));
  if (!file) fail("create", path, errno);
  if (::fchmod(file.get(), permissions) != 0) fail("set the permissions of", path, errno);
}

void LocalConfigStoreFileSystem::write(std::string_view bytes, const std::string& path) const {
  const auto place = placeOrFail(root_, path, "open");
  UniqueFd file(::openat(place.folder.get(), place.name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!file) fail("open", path, errno);
  if (const int error = io::writeAll(file.get(), bytes)) fail("write", path, error);
}

void LocalConfigStoreFileSystem::synchronizeFile(const std::string& path) const {
  const auto place = placeOrFail(root_, path, "open");
  UniqueFd file(::openat(place.folder.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) fail("open", path, errno);
  flush(file.get(), path);
}

void LocalConfigStoreFileSystem::rename(const std::string& from, const std::string& to) const {
  const auto source = placeOrFail(root_, from, "rename");
  const auto target = placeOrFail(root_, to, "rename");
  if (::renameat(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str()) != 0)
    fail("rename", from, errno);
}

void LocalConfigStoreFileSystem::synchronizeDirectory(const std::string& path) const {
  const auto place = placeOrFail(root_, path, "open");
  UniqueFd folder(::openat(place.folder.get(), place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) fail("open", path, errno);
  flush(folder.get(), path);
}

void LocalConfigStoreFileSystem::removeFile(const std::string& path) const {
  const auto place = placeOf(root_, path);
  if (!place.folder) {
    if (place.error == ENOENT) return;
    fail("remove", path, place.error);
  }
  if (::unlinkat(place.folder.get(), place.name.c_str(), 0) != 0 && errno != ENOENT) fail("remove", path, errno);
}

}  // namespace nimbar::config

#include "config/files/config_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/foundation/diagnostic.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/io/atomic_file.h"
#include "kit/io/unique_fd.h"

namespace nimbar::config {
namespace {

std::string shown(const std::string& path) { return Diagnostic::displayPath(path, currentHomeFolder()); }

std::string errorText(int error) { return std::strerror(error); }

// Reads at most `limit` bytes; 0 or the errno of a failed read.
int readUpTo(int fd, std::size_t limit, std::string& out) {
  out.clear();
  char buffer[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return 0;
}

ConfigFileRead readOpened(UniqueFd fd, std::size_t limit) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return ConfigFileRead::unreadable(errorText(errno));
  if (!S_ISREG(info.st_mode)) return ConfigFileRead::unreadable("it is not a regular file");
  std::string bytes;
  if (const int error = readUpTo(fd.get(), limit, bytes)) return ConfigFileRead::unreadable(errorText(error));
  return ConfigFileRead::contents(std::move(bytes), static_cast<std::int64_t>(info.st_size));
}

std::string parentOf(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string lastName(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

LocalConfigFileSystem::LocalConfigFileSystem(std::string settingsRoot,
                                             std::shared_ptr<const platform::NameCase> nameCase)
    : root_(std::move(settingsRoot)), nameCase_(std::move(nameCase)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

namespace {

// The path relative to the root: "" for the root itself, none for a path outside it.
std::optional<std::string> below(const std::string& root, const std::string& path) {
  if (path == root) return std::string();
  const std::string prefix = root == "/" ? root : root + "/";
  if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
  return std::nullopt;
}

io::OpenResult openRoot(const std::string& root, int flags) {
  io::OpenResult r;
  r.fd = UniqueFd(::open(root.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!r.fd) {
    r.error = errno;
    // O_DIRECTORY on a link answers ENOTDIR; a link is a link.
    struct stat info {};
    if (r.error == ENOTDIR && ::lstat(root.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) r.error = ELOOP;
  }
  return r;
}

// Opens a path with no link followed below the root (and none as its final component anywhere).
io::OpenResult openNoLinks(const std::string& root, const std::string& path, int flags) {
  const auto rel = below(root, path);
  if (!rel) {
    io::OpenResult r;
    r.fd = UniqueFd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!r.fd) r.error = errno;
    return r;
  }
  if (rel->empty()) return openRoot(root, flags);
  auto rootFd = openRoot(root, O_RDONLY | O_DIRECTORY);
  if (!rootFd.fd) return rootFd;
  return io::openBeneathNoThrow(rootFd.fd.get(), *rel, flags | O_NOFOLLOW);
}

// lstat through the root's descriptor: 0 or the errno.
int statNoFollow(const std::string& root, const std::string& path, struct stat& info) {
  const auto rel = below(root, path);
  if (!rel || rel->empty()) return ::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  const auto parent = parentOf(*rel);
  auto folder = parent.empty() ? openRoot(root, O_RDONLY | O_DIRECTORY)
                               : openNoLinks(root, root + "/" + parent, O_RDONLY | O_DIRECTORY);
  if (!folder.fd) return folder.error;
  return ::fstatat(folder.fd.get(), lastName(*rel).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace

ConfigFileRead LocalConfigFileSystem::readFile(const std::string& path) const {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? ConfigFileRead::missingFile() : ConfigFileRead::unreadable(errorText(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode)) return ConfigFileRead::unreadable("it is a folder");
  return readOpened(std::move(fd), ConfigFileRead::readLimit);
}

ConfigFileRead LocalConfigFileSystem::readFileWithoutFollowingLinks(const std::string& path) const {
  return readFileWithoutFollowingLinks(path, ConfigFileRead::readLimit);
}

ConfigFileRead LocalConfigFileSystem::readFileWithoutFollowingLinks(const std::string& path, std::size_t limit) const {
  auto opened = openNoLinks(root_, path, O_RDONLY | O_NONBLOCK);
  if (!opened.fd) {
    if (opened.error == ENOENT) return ConfigFileRead::missingFile();
    if (opened.error == ELOOP) return ConfigFileRead::unreadable("it is a symbolic link");
    return ConfigFileRead::unreadable(errorText(opened.error));
  }
  return readOpened(std::move(opened.fd), limit);
}

std::optional<std::vector<std::string>> LocalConfigFileSystem::directoryEntries(const std::string& path) const {
  auto opened = openNoLinks(root_, path, O_RDONLY | O_DIRECTORY);
  if (!opened.fd) return std::nullopt;
  DIR* dir = ::fdopendir(opened.fd.get());
  if (!dir) return std::nullopt;
  (void)opened.fd.release();  // the listing owns it now
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return std::nullopt;
  return names;
}

StoreItemKind LocalConfigFileSystem::linkKind(const std::string& path) const {
  struct stat info {};
  const int error = statNoFollow(root_, path, info);
  if (error == ENOENT) return StoreItemKind::missing;
  if (error != 0) return StoreItemKind::other;
  if (S_ISREG(info.st_mode)) return StoreItemKind::file;
  if (S_ISDIR(info.st_mode)) return StoreItemKind::directory;
  if (S_ISLNK(info.st_mode)) return StoreItemKind::symbolicLink;
  return StoreItemKind::other;
}

bool LocalConfigFileSystem::namesIgnoreCase(const std::string& path) const { return nameCase_->namesIgnoreCase(path); }

void LocalConfigFileSystem::createDirectory(const std::string& path, mode_t permissions) const {
  const auto fail = [&](int error) {
    throw NimbarError(NimbarError::Code::internal, "Could not create the folder " + shown(path) + ": " + errorText(error));
  };
  // Walk from "/" (outside the root) or from the root's descriptor (below it), one component at
  // a time, never through a link; a folder made here gets its bits set on its own descriptor.
  const auto rel = below(root_, path);
  const bool insideRoot = rel && !rel->empty();
  const std::string start = insideRoot ? root_ : "/";
  const auto firstName = path.find_first_not_of('/');
  const std::string rest = insideRoot ? *rel : firstName == std::string::npos ? std::string() : path.substr(firstName);
  if (insideRoot) createDirectory(root_, permissions);
  UniqueFd folder(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) fail(errno);
  std::size_t at = 0;
  while (at < rest.size()) {
    auto end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    const std::string name = rest.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    bool made = false;
    if (::mkdirat(folder.get(), name.c_str(), permissions) == 0) made = true;
    else if (errno != EEXIST) fail(errno);
    // Folders above the settings root may be links (a home folder moved elsewhere); the root
    // and everything below it may not.
    const bool mustNotBeLink = insideRoot || at >= rest.size();
    UniqueFd next(::openat(folder.get(), name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC | (mustNotBeLink ? O_NOFOLLOW : 0)));
    if (!next) fail(errno);
    if (made && ::fchmod(next.get(), permissions) != 0) fail(errno);
    folder = std::move(next);
  }
}

std::optional<mode_t> LocalConfigFileSystem::permissions(const std::string& path) const {
  struct stat info {};
  if (statNoFollow(root_, path, info) != 0) return std::nullopt;
  return static_cast<mode_t>(info.st_mode & 07777);
}

void LocalConfigFileSystem::setPermissions(mode_t permissions, const std::string& path) const {
  const auto fail = [&](int error) {
    throw NimbarError(NimbarError::Code::internal,
                      "Could not set the permissions of " + shown(path) + ": " + errorText(error));
  };
  // O_PATH opens an item without read rights; the bits are then set through /proc on that very
  // item, which cannot be swapped for a link in between.
  auto opened = openNoLinks(root_, path, O_PATH);
  if (!opened.fd) fail(opened.error);
  struct stat info {};
  if (::fstat(opened.fd.get(), &info) != 0) fail(errno);
  if (S_ISLNK(info.st_mode)) fail(ELOOP);
  const std::string self = "/proc/self/fd/" + std::to_string(opened.fd.get());
  if (::chmod(self.c_str(), permissions) != 0) fail(errno);
}

}  // namespace nimbar::config

#include "guest/linux/internal/run/home_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "guest/linux/internal/result/format.h"
#include "kit/guest/configure_run.h"
#include "kit/io/atomic_file.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::run {
namespace {

using result::Error;
using result::errnoError;
using result::Result;
using result::Status;

std::optional<mode_t> homeMode(std::string_view mode) {
  if (mode.size() != 4 || mode[0] != '0') return std::nullopt;
  mode_t m = 0;
  for (char c : mode.substr(1)) {
    if (c < '0' || c > '7') return std::nullopt;
    m = m * 8 + static_cast<mode_t>(c - '0');
  }
  return m;
}

}  // namespace

int openNoFollowDir(int dirFd, const char* name) noexcept {
  return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

Result<std::vector<std::string>> splitHomePath(std::string_view path) {
  if (path.empty()) return Error("home file: empty path");
  if (path.starts_with('/')) return Error("home file " + result::quote(path) + ": absolute path");
  if (path.find('\0') != std::string_view::npos) return Error("home file " + result::quote(path) + ": NUL in path");
  std::vector<std::string> parts;
  for (std::string_view rest = path;;) {
    auto slash = rest.find('/');
    std::string_view c = rest.substr(0, slash);
    if (c.empty() || c == "." || c == "..")
      return Error("home file " + result::quote(path) + ": component " + result::quote(c) + " is not allowed");
    parts.emplace_back(c);
    if (slash == std::string_view::npos) return parts;
    rest.remove_prefix(slash + 1);
  }
}

Result<int> enterOwnedFolder(int dirFd, const std::string& name, uid_t uid, gid_t gid) {
  bool made = ::mkdirat(dirFd, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return errnoError(errno);
  int fd = openNoFollowDir(dirFd, name.c_str());
  if (fd < 0) return Error::context(name + " is not a plain folder", errnoError(errno));
  if (made && ::fchown(fd, uid, gid) != 0) {
    int e = errno;
    ::close(fd);
    return errnoError(e);
  }
  return fd;
}

Status clearForFile(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return errnoError(errno);
  }
  if (S_ISLNK(st.st_mode)) return Error("a link is in the way");
  if (!S_ISREG(st.st_mode)) return Error("something that is not a plain file is in the way");
  if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return errnoError(errno);
  return {};
}

Status createHomeFile(int dirFd, const std::string& name, uid_t uid, gid_t gid, mode_t mode,
                      std::span<const std::byte> data) {
  if (Status s = clearForFile(dirFd, name); !s) return s;
  UniqueFd file(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return errnoError(errno);
  if (::fchown(file.get(), uid, gid) != 0) return errnoError(errno);
  if (int e = io::writeAll(file.get(), asText(data)); e != 0) return errnoError(e);
  // The requested mode only once owner and content are in place.
  if (::fchmod(file.get(), mode) != 0) return errnoError(errno);
  if (::close(file.release()) != 0) return errnoError(errno);
  return {};
}

Status writeHomeFile(int home, uid_t uid, gid_t gid, const std::vector<std::string>& parts, mode_t mode,
                     std::span<const std::byte> data) {
  UniqueFd current;
  int at = home;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = enterOwnedFolder(at, parts[i], uid, gid);
    if (!next) return next.error();
    current = UniqueFd(*next);
    at = current.get();
  }
  return createHomeFile(at, parts.back(), uid, gid, mode, data);
}

Status WriteHomeFiles(const std::string& home, uid_t uid, gid_t gid, std::span<const RunHomeFile> files) {
  if (files.size() > kMaxHomeFiles)
    return Error(std::to_string(files.size()) + " home files, more than " + std::to_string(kMaxHomeFiles));
  std::size_t total = 0;
  for (const auto& f : files) total += f.data.size();  // at most 16 files in memory: no overflow
  if (total > kMaxHomeFileBytes)
    return Error("home files hold " + std::to_string(total) + " bytes, more than " + std::to_string(kMaxHomeFileBytes));
  std::vector<std::vector<std::string>> split;
  std::vector<mode_t> modes;
  for (const auto& f : files) {
    auto parts = splitHomePath(f.path);
    if (!parts) return parts.error();
    auto mode = homeMode(f.mode);
    if (!mode) return Error("home file " + result::quote(f.path) + ": mode " + result::quote(f.mode) + " is not valid");
    split.push_back(std::move(*parts));
    modes.push_back(*mode);
  }
  if (files.empty()) return {};
  if (!home.starts_with('/')) return Error("home " + result::quote(home) + " is not absolute");
  UniqueFd homeFd(openNoFollowDir(AT_FDCWD, home.c_str()));
  if (!homeFd) return Error::context("open home " + home, errnoError(errno));
  for (std::size_t i = 0; i < files.size(); ++i)
    if (Status s = writeHomeFile(homeFd.get(), uid, gid, split[i], modes[i], files[i].data); !s)
      return Error::context("home file " + result::quote(files[i].path), s.error());
  return {};
}

}  // namespace nimbar::guest::run

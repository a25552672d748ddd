#include "guest/linux/internal/run/system_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "guest/linux/internal/result/format.h"
#include "kit/guest/configure_run.h"
#include "kit/io/atomic_file.h"

namespace nimbar::guest::run {
namespace {

using result::Error;
using result::Result;
using result::Status;
using result::errnoError;


int openFolder(int dirFd, const char* name) {
  return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    text.remove_prefix(slash + 1);
  }
}

bool badComponent(std::string_view c) { return c.empty() || c == "." || c == ".."; }

Result<std::string> randomTempName() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return result::systemError("getrandom", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = ".nimbar-";
  for (unsigned char b : bytes) {
    name += kDigits[b >> 4];
    name += kDigits[b & 0xF];
  }
  return name + ".tmp";
}

Status replaceSystemFile(int dirFd, const std::string& name, uid_t uid, gid_t gid, mode_t mode, std::span<const std::byte> data) {
  auto temp = systemTempName();
  if (!temp) return temp.error();
  UniqueFd file(::openat(dirFd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return result::systemError("open " + *temp, errno);
  auto fail = [&](Error error) -> Status {
    file.reset();
    ::unlinkat(dirFd, temp->c_str(), 0);  // the failure is what the caller needs; a leftover is harmless
    return error;
  };
  if (::fchown(file.get(), uid, gid) != 0) return fail(result::systemError("chown " + *temp, errno));
  if (::fchmod(file.get(), mode) != 0) return fail(result::systemError("chmod " + *temp, errno));
  if (int e = io::writeAll(file.get(), asText(data)); e != 0) return fail(result::systemError("write", e));
  if (::fsync(file.get()) != 0) return fail(result::systemError("sync " + *temp, errno));
  if (::close(file.release()) != 0) return fail(result::systemError("close " + *temp, errno));
  if (::renameat(dirFd, temp->c_str(), dirFd, name.c_str()) != 0) return fail(result::systemError("rename " + *temp + " " + name, errno));
  return {};
}

Status writeSystemFile(int rootFd, uid_t uid, gid_t gid, const RunSystemFile& file) {
  auto parts = splitSystemPath(file.path);
  if (!parts) return parts.error();
  auto mode = systemFileMode(file.mode);
  if (!mode) return mode.error();
  UniqueFd current;
  int at = rootFd;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& name = (*parts)[i];
    bool made = ::mkdirat(at, name.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) return result::systemError("mkdir " + name, errno);
    UniqueFd next(openFolder(at, name.c_str()));
    if (!next) return Error::context(name + " is not a plain folder", errnoError(errno));
    if (made) {
      if (::fchown(next.get(), uid, gid) != 0) return result::systemError("chown " + name, errno);
      if (::fchmod(next.get(), 0755) != 0) return result::systemError("chmod " + name, errno);
    }
    if (Status s = checkSystemFolder(next.get(), uid); !s) return Error::context(name, s.error());
    current = std::move(next);
    at = current.get();
  }
  return replaceSystemFile(at, parts->back(), uid, gid, *mode, file.data);
}

}  // namespace

std::function<result::Result<std::string>()> systemTempName = randomTempName;

Result<UniqueFd> openBeneath(const std::string& root, std::string_view rel, bool create, bool createAll) {
  auto parts = split(rel);
  for (auto part : parts)
    if (badComponent(part)) return Error("the VM-local path " + result::quote(rel) + " is not clean");
  UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current) return Error::context("open " + root, errnoError(errno));
  const std::string relText(rel);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string name(parts[i]);
    if (create && (createAll || i + 1 == parts.size())) {
      if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
        return Error::context("make " + relText, errnoError(errno));
    }
    UniqueFd next(openFolder(current.get(), name.c_str()));
    if (!next) {
      int e = errno;
      Error cause = errnoError(e);
      if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == EMLINK)
        return Error::because(result::ErrSkipTarget(), relText + " (" + cause.text() + ")");
      return Error::context("open " + relText, cause);
    }
    current = std::move(next);
  }
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return result::systemError("stat " + relText, errno);
  if (!S_ISDIR(st.st_mode)) return Error::because(result::ErrSkipTarget(), relText + " is not a folder");
  return current;
}

Result<std::vector<std::string>> splitSystemPath(std::string_view path) {
  if (path.size() > kMaxSystemPathBytes)
    return Error("system file: path longer than " + std::to_string(kMaxSystemPathBytes) + " bytes");
  if (path.find('\0') != std::string_view::npos) return Error("system file " + result::quote(path) + ": NUL in path");
  if (path.size() <= 4 || !path.starts_with("/etc/")) return Error("system file " + result::quote(path) + ": not below /etc/");
  std::string_view below = path.substr(5);
  auto parts = split(below);
  // The cleaned form differs exactly when a component is empty (doubled or trailing slash), "."
  // or ".." (including a ".." that climbs out of /etc).
  for (auto part : parts)
    if (badComponent(part)) return Error("system file " + result::quote(path) + ": path is not clean");
  std::vector<std::string> out;
  for (auto part : parts) out.emplace_back(part);
  return out;
}

Result<mode_t> systemFileMode(std::string_view mode) {
  if (mode == "0600") return mode_t{0600};
  if (mode == "0644") return mode_t{0644};
  return Error("mode " + result::quote(mode) + " is not 0644 or 0600");
}

Status checkSystemFolder(int fd, uid_t uid) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errnoError(errno);
  if (!S_ISDIR(st.st_mode)) return Error("not a folder");
  if (st.st_uid != uid)
    return Error("folder owned by uid " + std::to_string(st.st_uid) + ", not " + std::to_string(uid));
  if ((st.st_mode & 022) != 0)
    return Error("folder mode " + result::octal(st.st_mode & 07777) + " is writable by group or other");
  return {};
}

Status writeSystemFiles(const std::string& root, uid_t uid, gid_t gid, std::span<const RunSystemFile> files) {
  if (files.size() > kMaxSystemFiles)
    return Error(std::to_string(files.size()) + " system files, more than " + std::to_string(kMaxSystemFiles));
  std::size_t total = 0;
  for (const auto& f : files) total += f.data.size();  // at most 4 files held in memory: no overflow
  if (total > kMaxSystemFileBytes)
    return Error("system files hold " + std::to_string(total) + " bytes, more than " + std::to_string(kMaxSystemFileBytes));
  std::set<std::string> seen;
  for (const auto& f : files) {
    if (auto parts = splitSystemPath(f.path); !parts) return parts.error();
    if (auto mode = systemFileMode(f.mode); !mode) return Error::context("system file " + result::quote(f.path), mode.error());
    if (!seen.insert(f.path).second) return Error("system file " + result::quote(f.path) + ": named twice");
  }
  if (files.empty()) return {};
  if (!root.starts_with("/")) return Error("system root " + result::quote(root) + " is not absolute");
  for (const auto& f : files) {
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Status s;
    if (!rootFd) {
      s = Error::context("open " + root, errnoError(errno));
    } else if (Status c = checkSystemFolder(rootFd.get(), uid); !c) {
      s = Error::context(root, c.error());
    } else {
      s = writeSystemFile(rootFd.get(), uid, gid, f);
    }
    if (!s) return Error::context("system file " + result::quote(f.path), s.error());
  }
  return {};
}

}  // namespace nimbar::guest::run

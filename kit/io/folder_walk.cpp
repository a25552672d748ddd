#include "kit/io/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "kit/io/unique_fd.h"

namespace nimbar::io {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// A name handed to a C call: it must be one whole name (no NUL inside).
bool cName(std::string_view name, std::string& out) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  out.assign(name);
  return true;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kInt64Max : sum;
}

std::int64_t allocatedBytes(const struct stat& st) {
  if (st.st_blocks <= 0) return 0;
  std::int64_t bytes;
  return __builtin_mul_overflow(static_cast<std::int64_t>(st.st_blocks), std::int64_t{512}, &bytes) ? kInt64Max : bytes;
}

WalkFailure failure(std::string_view name, int error, WalkStep step) {
  return WalkFailure{std::string(name), error, step};
}

}  // namespace

int listFolder(int dirFd, std::vector<std::string>& names, std::size_t maxNames) {
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int error = errno;
    ::close(copy);
    return error;
  }
  // The duplicate shares its offset with `dirFd`; start from the top whatever was read before.
  ::rewinddir(stream);
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() >= maxNames) {
      error = E2BIG;
      break;
    }
    names.emplace_back(name);
  }
  ::closedir(stream);
  return error;
}

std::optional<WalkFailure> walkInside(int dirFd, std::string_view label, dev_t device, int depth,
                                      FolderVisitor& visitor, const WalkRules& rules) {
  std::vector<std::string> names;
  if (const int error = listFolder(dirFd, names, rules.maxNames)) return failure(label, error, WalkStep::listing);
  if (const int error = visitor.onListed(dirFd, depth, names)) return failure(label, error, WalkStep::visitor);
  for (const std::string& name : names) {
    if (auto failed = walkEntry(dirFd, name, device, depth, visitor, rules)) return failed;
  }
  return std::nullopt;
}

std::optional<WalkFailure> walkEntry(int parentFd, std::string_view name, dev_t device, int depth,
                                     FolderVisitor& visitor, const WalkRules& rules) {
  if (depth > rules.maxDepth) return failure(name, ELOOP, WalkStep::status);
  std::string path;
  if (!cName(name, path)) return failure(name, EINVAL, WalkStep::status);
  struct stat before {};
  if (::fstatat(parentFd, path.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return failure(name, errno, WalkStep::status);
  }
  const bool otherDevice = before.st_dev != device;
  if (rules.passOver && otherDevice) return std::nullopt;
  if (!S_ISDIR(before.st_mode)) {
    if (const int error = visitor.onEntry(WalkEntry{parentFd, name, before, depth}))
      return failure(name, error, WalkStep::visitor);
    return std::nullopt;
  }
  if (const int error = visitor.beforeFolder(WalkEntry{parentFd, name, before, depth})) {
    if (error == kSkipFolder) return std::nullopt;
    return failure(name, error, WalkStep::visitor);
  }
  // A volume mounted inside the tree is never entered.
  if (otherDevice) {
    if (const int error = visitor.onOtherDevice(WalkEntry{parentFd, name, before, depth}))
      return failure(name, error, WalkStep::open);
    return std::nullopt;
  }
  UniqueFd folder(::openat(parentFd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    const int error = errno;
    if ((rules.passOver || rules.skipUnopenable) && (error == EACCES || error == EPERM || error == ENOENT))
      return std::nullopt;
    return failure(name, error, WalkStep::open);
  }
  struct stat opened {};
  if (::fstat(folder.get(), &opened) != 0) {
    if (rules.passOver) return std::nullopt;
    return failure(name, errno, WalkStep::identity);
  }
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    // Replaced between the status read and the open.
    if (rules.passOver) return std::nullopt;
    return failure(name, EAGAIN, WalkStep::identity);
  }
  const WalkEntry entry{parentFd, name, opened, depth};
  if (const int error = visitor.onEnterFolder(entry, folder.get())) {
    if (error == kSkipFolder) return std::nullopt;
    return failure(name, error, WalkStep::visitor);
  }
  int deeper;
  if (__builtin_add_overflow(depth, 1, &deeper)) return failure(name, ELOOP, WalkStep::status);
  if (auto failed = walkInside(folder.get(), name, device, deeper, visitor, rules)) return failed;
  folder.reset();
  if (const int error = visitor.onLeaveFolder(entry)) return failure(name, error, WalkStep::visitor);
  return std::nullopt;
}

namespace {

class Remover final : public FolderVisitor {
 public:
  int onEntry(const WalkEntry& e) override { return unlink(e, 0); }
  int onEnterFolder(const WalkEntry&, int fd) override {
    // A read-only folder cannot be emptied; a failure shows up as the unlink's own error.
    (void)::fchmod(fd, 0700);
    return 0;
  }
  int onLeaveFolder(const WalkEntry& e) override { return unlink(e, AT_REMOVEDIR); }

 private:
  static int unlink(const WalkEntry& e, int flags) {
    const std::string name(e.name);
    if (::unlinkat(e.parentFd, name.c_str(), flags) == 0 || errno == ENOENT) return 0;
    return errno;
  }
};

class Meter final : public FolderVisitor {
 public:
  explicit Meter(TreeSize& size) : size_(size) {}
  int onEntry(const WalkEntry& e) override {
    if (!S_ISREG(e.status.st_mode)) return 0;
    if (e.status.st_nlink >= 2 && !seen_.insert(static_cast<std::uint64_t>(e.status.st_ino)).second) return 0;
    const std::int64_t allocated = allocatedBytes(e.status);
    size_.apparentBytes = saturatingAdd(size_.apparentBytes, allocated);
    size_.bytes = saturatingAdd(size_.bytes, privateSize(e.parentFd, e.name).value_or(allocated));
    return 0;
  }

 private:
  TreeSize& size_;
  std::unordered_set<std::uint64_t> seen_;  // inodes of files with several links, counted once
};

}  // namespace

std::optional<WalkFailure> removeTree(int parentFd, std::string_view name, dev_t device, int depth, int maxDepth) {
  Remover remover;
  return walkEntry(parentFd, name, device, depth, remover, WalkRules{.maxDepth = maxDepth});
}

std::optional<WalkFailure> measureInside(int dirFd, std::string_view label, dev_t device, TreeSize& size) {
  TreeSize tally;
  Meter meter(tally);
  if (auto failed = walkInside(dirFd, label, device, 1, meter, WalkRules{.passOver = true})) return failed;
  size = tally;
  return std::nullopt;
}

std::optional<std::int64_t> privateSize(int parentFd, std::string_view name) {
  std::string path;
  if (!cName(name, path)) return std::nullopt;
  UniqueFd file(::openat(parentFd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  constexpr unsigned kBatch = 64;
  alignas(struct fiemap) unsigned char buffer[sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent)];
  std::int64_t shared = 0;
  std::uint64_t start = 0;
  for (;;) {
    std::memset(buffer, 0, sizeof buffer);
    auto* map = reinterpret_cast<struct fiemap*>(buffer);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_extent_count = kBatch;
    if (::ioctl(file.get(), FS_IOC_FIEMAP, map) != 0) return std::nullopt;
    if (map->fm_mapped_extents == 0) break;
    bool last = false;
    for (unsigned i = 0; i < map->fm_mapped_extents && i < kBatch; ++i) {
      const struct fiemap_extent& extent = map->fm_extents[i];
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) {
        const std::int64_t length = extent.fe_length > static_cast<std::uint64_t>(kInt64Max)
                                        ? kInt64Max
                                        : static_cast<std::int64_t>(extent.fe_length);
        shared = saturatingAdd(shared, length);
      }
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) last = true;
      std::uint64_t end;
      if (__builtin_add_overflow(extent.fe_logical, extent.fe_length, &end)) {
        last = true;
      } else {
        start = end;
      }
    }
    if (last || map->fm_mapped_extents < kBatch || start >= FIEMAP_MAX_OFFSET) break;
  }
  const std::int64_t allocated = allocatedBytes(st);
  return shared >= allocated ? 0 : allocated - shared;
}

}  // namespace nimbar::io

#include "kit/io/file_clone.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace nimbar::io {

int FileCloneOps::openat(int dirFd, const char* path, int flags, mode_t mode) { return ::openat(dirFd, path, flags, mode); }
int FileCloneOps::unlinkat(int dirFd, const char* path, int flags) { return ::unlinkat(dirFd, path, flags); }
int FileCloneOps::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int FileCloneOps::ficlone(int destFd, int srcFd) { return ::ioctl(destFd, FICLONE, srcFd); }
off_t FileCloneOps::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
ssize_t FileCloneOps::copyFileRange(int inFd, off_t* inOffset, int outFd, off_t* outOffset, std::size_t length) {
  return ::copy_file_range(inFd, inOffset, outFd, outOffset, length, 0);
}
ssize_t FileCloneOps::pread(int fd, void* buffer, std::size_t length, off_t offset) {
  return ::pread(fd, buffer, length, offset);
}
ssize_t FileCloneOps::pwrite(int fd, const void* buffer, std::size_t length, off_t offset) {
  return ::pwrite(fd, buffer, length, offset);
}
int FileCloneOps::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

FileCloneOps& systemFileCloneOps() {
  static FileCloneOps ops;
  return ops;
}

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;

// Errors that say "this way of copying is not available here", not "the copy failed".
bool unsupported(int error) {
  return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL || error == ENOTTY;
}

// Copies [offset, end) with pread/pwrite; 0 or the errno.
int copyByReadWrite(int srcFd, int destFd, off_t offset, off_t end, FileCloneOps& ops) {
  std::vector<char> buffer(kChunk);
  while (offset < end) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(end - offset, static_cast<off_t>(kChunk)));
    const ssize_t got = ops.pread(srcFd, buffer.data(), want, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;  // the source shrank under us; the final ftruncate fixes the size
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(got)) {
      const ssize_t n = ops.pwrite(destFd, buffer.data() + written, static_cast<std::size_t>(got) - written,
                                   offset + static_cast<off_t>(written));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      written += static_cast<std::size_t>(n);
    }
    offset += got;
  }
  return 0;
}

// Reads a size-then-fill xattr call until the buffer holds the whole answer; the size or -1.
template <class Call>
ssize_t readGrowing(std::vector<char>& buffer, Call call) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size <= 0) return size;
    buffer.resize(static_cast<std::size_t>(size));
    const ssize_t got = call(buffer.data(), buffer.size());
    if (got >= 0) return got;
    if (errno != ERANGE) return -1;  // ERANGE: it grew between the two calls
  }
  errno = ERANGE;
  return -1;
}

}  // namespace

bool cannotReflink(int error) noexcept {
  return error == EOPNOTSUPP || error == EXDEV || error == EINVAL || error == ENOTTY;
}

int copyUserAttributesNoThrow(int srcFd, int destFd) {
  std::vector<char> names;
  const ssize_t listed = readGrowing(names, [&](char* b, std::size_t n) { return ::flistxattr(srcFd, b, n); });
  if (listed < 0) return (errno == ENOTSUP || errno == EPERM) ? 0 : errno;
  std::vector<char> value;
  for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
    const std::string_view name(names.data() + at);
    at += name.size() + 1;
    if (name.substr(0, 5) != "user.") continue;
    const std::string key(name);
    const ssize_t got = readGrowing(value, [&](char* b, std::size_t n) { return ::fgetxattr(srcFd, key.c_str(), b, n); });
    if (got < 0) {
      if (errno == ENODATA) continue;
      return errno;
    }
    if (::fsetxattr(destFd, key.c_str(), got == 0 ? "" : value.data(), static_cast<std::size_t>(got), 0) != 0) {
      if (errno == ENOTSUP || errno == EPERM) continue;
      return errno;
    }
  }
  return 0;
}

int sparseCopyNoThrow(int srcFd, int destFd, off_t size, FileCloneOps& ops) {
  bool kernelCopy = true;
  off_t offset = 0;
  while (offset < size) {
    off_t data = ops.lseek(srcFd, offset, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      if (errno != EINVAL && errno != EOPNOTSUPP) return errno;
      data = offset;  // no hole support: everything is data
    }
    if (data >= size) break;
    off_t hole = ops.lseek(srcFd, data, SEEK_HOLE);
    if (hole < 0) {
      if (errno != EINVAL && errno != EOPNOTSUPP && errno != ENXIO) return errno;
      hole = size;
    }
    hole = std::min(hole, size);
    off_t at = data;
    while (kernelCopy && at < hole) {
      off_t in = at;
      off_t out = at;
      const ssize_t n = ops.copyFileRange(srcFd, &in, destFd, &out, static_cast<std::size_t>(hole - at));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (!unsupported(errno)) return errno;
        kernelCopy = false;
        break;
      }
      if (n == 0) {  // the source ended early
        hole = at;
        break;
      }
      at += n;
    }
    if (!kernelCopy && at < hole) {
      if (const int e = copyByReadWrite(srcFd, destFd, at, hole, ops); e != 0) return e;
    }
    offset = hole;
    if (hole == data) break;
  }
  while (ops.ftruncate(destFd, size) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

CloneResult cloneFileNoThrow(int srcFd, int destDirFd, const char* destPath, FileCloneOps& ops) {
  CloneResult result;
  struct stat st {};
  if (ops.fstat(srcFd, &st) != 0) {
    result.error = errno;
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.error = EINVAL;
    return result;
  }
  UniqueFd dest(ops.openat(destDirFd, destPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dest) {
    result.error = errno;
    return result;
  }
  int error = 0;
  if (ops.ficlone(dest.get(), srcFd) == 0) {
    result.method = CloneMethod::reflink;
  } else if (unsupported(errno)) {
    result.method = CloneMethod::sparseCopy;
    error = sparseCopyNoThrow(srcFd, dest.get(), st.st_size, ops);
  } else {
    error = errno;
  }
  if (error != 0) {
    dest.reset();
    ops.unlinkat(destDirFd, destPath, 0);  // our own new file; its removal failing changes nothing we report
    result.error = error;
    return result;
  }
  result.file = std::move(dest);
  return result;
}

}  // namespace nimbar::io

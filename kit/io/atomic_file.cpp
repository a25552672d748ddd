#include "kit/io/atomic_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "kit/foundation/nimbar_error.h"
#include "kit/foundation/path_parts.h"
#include "kit/unicode/utf8.h"

namespace nimbar::io {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Names come from outside and may hold any bytes; messages must stay valid, printable UTF-8.
std::string shown(std::string_view name) {
  std::string out = "\"";
  unicode::appendEscaped(out, name, true);
  out.push_back('"');
  return out;
}

[[noreturn]] void fail(std::string_view doing, std::string_view name, int error) {
  throw NimbarError(NimbarError::Code::internal,
                    "Could not " + std::string(doing) + " " + shown(name) + ": " + std::strerror(error) + ".");
}

bool isPlainName(std::string_view name) {
  return isNamedPart(name) && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string randomSuffix() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("make a temporary name for", "", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// With O_PATH and O_NOFOLLOW an open hands back a final link itself instead of failing.
OpenResult refuseLink(UniqueFd fd, int flags) {
  if (flags & O_PATH) {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return {UniqueFd(), errno};
    if (S_ISLNK(st.st_mode)) return {UniqueFd(), ELOOP};
  }
  return {std::move(fd), 0};
}

// Whether openat2 is known to be missing (or filtered away) in this process.
std::atomic<bool> gNoOpenat2{false};

}  // namespace

int fsyncRetrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

// Creates the temporary file; 0 or the errno.
int createTemp(int dirFd, std::string_view name, mode_t mode, const AtomicWriteOptions& options,
               std::string& tempName, UniqueFd& file) {
  if (!isPlainName(name)) return EINVAL;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (!options.tempName.empty()) {
    if (!isPlainName(options.tempName)) return EINVAL;
    const int fd = ::openat(dirFd, options.tempName.c_str(), kFlags, mode);
    if (fd < 0) return errno;
    tempName = options.tempName;
    file.reset(fd);
    return 0;
  }
  // Leaves room for the suffix within the 255-byte limit of a file name.
  const std::string stem(name.substr(0, 200));
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string candidate = "." + stem + ".tmp-" + randomSuffix();
    const int fd = ::openat(dirFd, candidate.c_str(), kFlags, mode);
    if (fd >= 0) {
      tempName = std::move(candidate);
      file.reset(fd);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Syncs (when asked), closes and renames the temporary file over `name`; 0 or the errno.
int renameTemp(int dirFd, const std::string& name, const std::string& tempName, UniqueFd& file, bool sync) {
  if (sync) {
    if (const int e = fsyncRetrying(file.get())) return e;
  }
  if (::close(file.release()) != 0 && errno != EINTR) return errno;
  if (::renameat(dirFd, tempName.c_str(), dirFd, name.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

AtomicFile::AtomicFile(int dirFd, std::string_view name, mode_t mode, const AtomicWriteOptions& options)
    : dirFd_(dirFd), name_(name), sync_(options.sync) {
  if (const int e = createTemp(dirFd_, name_, mode, options, tempName_, file_)) fail("write", name, e);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dirFd_(other.dirFd_),
      name_(std::move(other.name_)),
      tempName_(std::exchange(other.tempName_, std::string())),
      file_(std::move(other.file_)),
      sync_(other.sync_) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
  if (tempName_.empty()) return;
  file_.reset();
  // A leftover temporary file is harmless and hidden; nothing more can be done if this fails.
  (void)::unlinkat(dirFd_, tempName_.c_str(), 0);
  tempName_.clear();
}

void AtomicFile::write(std::string_view bytes) {
  if (tempName_.empty()) fail("write", name_, EBADF);
  if (const int e = writeAll(file_.get(), bytes)) fail("write", name_, e);
}

void AtomicFile::commit() {
  if (tempName_.empty()) fail("write", name_, EBADF);
  if (const int e = renameTemp(dirFd_, name_, tempName_, file_, sync_)) fail("write", name_, e);
  tempName_.clear();
  // The new name is in place; only its durability across a crash depends on this.
  if (sync_) {
    if (const int e = fsyncRetrying(dirFd_)) fail("make durable", name_, e);
  }
}

int writeFileAtomicallyNoThrow(int dirFd, std::string_view name, std::string_view bytes, mode_t mode,
                               const AtomicWriteOptions& options) {
  std::string tempName;
  UniqueFd file;
  if (const int e = createTemp(dirFd, name, mode, options, tempName, file)) return e;
  int error = writeAll(file.get(), bytes);
  if (error == 0) error = renameTemp(dirFd, std::string(name), tempName, file, options.sync);
  if (error != 0) {
    file.reset();
    (void)::unlinkat(dirFd, tempName.c_str(), 0);  // our own temporary file; the write's error is what counts
    return error;
  }
  if (options.sync) return fsyncRetrying(dirFd);
  return 0;
}

void writeFileAtomically(int dirFd, std::string_view name, std::string_view bytes, mode_t mode) {
  AtomicFile file(dirFd, name, mode);
  file.write(bytes);
  file.commit();
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const std::string name = path.filename().string();
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("open the folder of", path.string(), errno);
  const UniqueFd dir(fd);
  writeFileAtomically(dir.get(), name, bytes, mode);
}

namespace detail {

OpenResult openBeneathByComponents(int dirFd, std::string_view relativePath, int flags, mode_t mode) {
  UniqueFd current;  // empty while still at `dirFd`
  std::string_view rest = relativePath;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    const int at = current ? current.get() : dirFd;
    if (slash == std::string_view::npos) {
      // A trailing "/" names the folder reached so far.
      const char* last = part.empty() ? "." : part.c_str();
      const int fd = ::openat(at, last, flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) return {UniqueFd(), errno};
      return refuseLink(UniqueFd(fd), flags);
    }
    rest.remove_prefix(slash + 1);
    if (part.empty() || part == ".") continue;  // "a//b", "./a"
    const int fd = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      struct stat st{};
      if (e == ENOTDIR && ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return {UniqueFd(), ELOOP};
      return {UniqueFd(), e};
    }
    current.reset(fd);
  }
}

}  // namespace detail

OpenResult openBeneathNoThrow(int dirFd, std::string_view relativePath, int flags, mode_t mode) {
  if (relativePath.empty() || relativePath.front() == '/') return {UniqueFd(), EXDEV};
  if (relativePath.find('\0') != std::string_view::npos) return {UniqueFd(), EINVAL};
  for (std::size_t start = 0; start <= relativePath.size();) {
    const std::size_t end = std::min(relativePath.find('/', start), relativePath.size());
    if (relativePath.substr(start, end - start) == "..") return {UniqueFd(), EXDEV};
    start = end + 1;
  }
  if (!gNoOpenat2.load(std::memory_order_relaxed)) {
    const std::string path(relativePath);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses a mode unless one is used; O_TMPFILE's bits include O_DIRECTORY.
    how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (int attempt = 0;; ++attempt) {
      const long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return refuseLink(UniqueFd(static_cast<int>(fd)), flags);
      // EAGAIN: a concurrent rename kept the kernel from proving the path stayed beneath.
      if ((errno == EINTR || errno == EAGAIN) && attempt < 16) continue;
      // Kernels before 5.6 lack the call; a seccomp filter may refuse it with EPERM.
      if (errno != ENOSYS && errno != EPERM) return {UniqueFd(), errno};
      if (errno == EPERM) break;
      gNoOpenat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  return detail::openBeneathByComponents(dirFd, relativePath, flags, mode);
}

UniqueFd openBeneath(int dirFd, std::string_view relativePath, int flags, mode_t mode) {
  auto result = openBeneathNoThrow(dirFd, relativePath, flags, mode);
  if (result.error != 0) fail("open", relativePath, result.error);
  return std::move(result.fd);
}

}  // namespace nimbar::io

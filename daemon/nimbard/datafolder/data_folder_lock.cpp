#include "daemon/nimbard/datafolder/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "kit/foundation/nimbar_error.h"
#include "kit/io/unique_fd.h"

namespace nimbar::daemon {
namespace {

[[noreturn]] void fail(std::string message) { throw NimbarError(NimbarError::Code::internal, std::move(message)); }

std::optional<std::int32_t> readHolder(int fd) {
  char bytes[32];
  const ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
  if (n <= 0) return std::nullopt;
  return DataFolderLock::holderOf(std::string_view(bytes, static_cast<std::size_t>(n)));
}

}  // namespace

std::optional<std::int32_t> DataFolderLock::holderOf(std::string_view bytes) {
  constexpr std::string_view blanks = " \t\n\r\v\f";
  const std::size_t first = bytes.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  bytes = bytes.substr(first, bytes.find_last_not_of(blanks) - first + 1);
  if (bytes.starts_with('+')) {
    bytes.remove_prefix(1);
    if (bytes.starts_with('-')) return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
  if (error != std::errc() || end != bytes.data() + bytes.size()) return std::nullopt;
  return value;
}

DataFolderLock::Attempt DataFolderLock::acquire(const std::filesystem::path& folder, std::int32_t pid) {
  const std::filesystem::path path = folder / fileName;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) fail("nimbard could not open its lock file " + path.string() + ": " + std::strerror(errno) + ".");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    fail("The lock file " + path.string() + " is not a regular file.");
  int result;
  do {
    result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK || error == EAGAIN) return Busy{readHolder(fd.get())};
    fail("nimbard could not lock " + path.string() + ": " + std::strerror(error) + ".");
  }
  // The id is a courtesy for the refused process; the lock holds without it.
  (void)!::ftruncate(fd.get(), 0);
  const std::string text = std::to_string(pid) + "\n";
  (void)!::pwrite(fd.get(), text.data(), text.size(), 0);
  return std::make_shared<DataFolderLock>(path, fd.release());
}

void DataFolderLock::release() noexcept {
  std::lock_guard lock(mutex_);
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

std::string DataFolderLock::busyMessage(const std::filesystem::path& root, std::optional<std::int32_t> holder) {
  const std::string named = holder ? " (process " + std::to_string(*holder) + ")" : "";
  return "nimbard is already running for the data folder " + root.string() + named +
         ". Wait until its build ends, then try again.";
}

}  // namespace nimbar::daemon

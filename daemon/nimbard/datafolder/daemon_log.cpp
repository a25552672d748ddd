#include "daemon/nimbard/datafolder/daemon_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/run/epoch_time.h"

namespace nimbar::daemon {

DaemonLog::DaemonLog(std::filesystem::path folder, std::int64_t maxBytes, std::int64_t count, Clock now)
    : folder_(std::move(folder)),
      maxBytes_(maxBytes),
      count_(count < 1 ? 1 : count),
      now_(now ? std::move(now) : Clock(&nowEpochMicroseconds)) {}

DaemonLog::~DaemonLog() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  if (folderFd_ >= 0) ::close(folderFd_);
}

std::string DaemonLog::nameOf(std::int64_t index) const {
  return index == 0 ? std::string(DaemonLog::fileName) : std::string(DaemonLog::fileName) + "." + std::to_string(index);
}

std::filesystem::path DaemonLog::fileURL(std::int64_t index) const { return folder_ / nameOf(index); }

void DaemonLog::open() {
  if (folderFd_ < 0) {
    folderFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd_ < 0) return;  // tried again at the next line
  }
  fd_ = ::openat(folderFd_, nameOf(0).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

void DaemonLog::rotate() {
  ::close(fd_);
  fd_ = -1;
  size_ = 0;
  if (count_ == 1) {
    ::unlinkat(folderFd_, nameOf(0).c_str(), 0);
  } else {
    // Each rename replaces the older file; a missing one is passed over.
    for (std::int64_t i = count_ - 2; i >= 0; --i)
      ::renameat(folderFd_, nameOf(i).c_str(), folderFd_, nameOf(i + 1).c_str());
  }
  open();
}

void DaemonLog::write(std::string_view text) noexcept {
  try {
    std::string line = ConsoleLine::timestamp(now_());
    line.reserve(line.size() + text.size() + 2);
    line.push_back(' ');
    line.append(text);
    line.push_back('\n');
    const auto length = static_cast<std::int64_t>(line.size());

    std::lock_guard lock(mutex_);
    if (fd_ < 0) open();
    std::int64_t after = 0;
    if (fd_ >= 0 && size_ > 0 && (__builtin_add_overflow(size_, length, &after) || after > maxBytes_)) rotate();
    if (fd_ < 0) return;
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n > 0) size_ += n;
  } catch (...) {
    // Out of memory making the line: the line is lost, the daemon goes on.
  }
}

}  // namespace nimbar::daemon

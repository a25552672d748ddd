// The daemon's own log file: one time-stamped line per thing worth keeping about its life, in
// "logs/nimbard.log" of the data folder, rotated to "nimbard.log.1" ... by size. Writing never
// fails towards the caller and never waits on anything but the file calls of one line.
//
// The file is opened and rotated relative to a descriptor of the logs folder opened without
// following a link, and the file itself is never opened through a link: a link swapped in for
// either is never written through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace nimbar::daemon {

class DaemonLog {
 public:
  static constexpr std::string_view fileName = "nimbard.log";
  static constexpr std::int64_t maxFileBytes = 10'000'000;
  static constexpr std::int64_t fileCount = 5;

  using Clock = std::function<std::int64_t()>;  // microseconds since 1970, callable from any thread

  // Nothing is opened or made before the first write; the folder is not created here. A count
  // below 1 is raised to 1.
  explicit DaemonLog(std::filesystem::path folder, std::int64_t maxBytes = maxFileBytes, std::int64_t count = fileCount,
                     Clock now = {});
  DaemonLog(const DaemonLog&) = delete;
  DaemonLog& operator=(const DaemonLog&) = delete;
  ~DaemonLog();

  // Appends "<time stamp> <text>\n" with one write call. Lines that cannot be written are lost.
  void write(std::string_view text) noexcept;

  const std::filesystem::path& folder() const noexcept { return folder_; }
  std::filesystem::path url() const { return fileURL(0); }
  // Index 0 is the written file, i > 0 the rotated "nimbard.log.<i>" (higher is older).
  std::filesystem::path fileURL(std::int64_t index) const;

 private:
  std::string nameOf(std::int64_t index) const;
  void open();    // under mutex_
  void rotate();  // under mutex_

  const std::filesystem::path folder_;
  const std::int64_t maxBytes_;
  const std::int64_t count_;
  const Clock now_;

  std::mutex mutex_;
  int folderFd_ = -1;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

}  // namespace nimbar::daemon

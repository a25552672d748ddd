// The lock that keeps a second nimbard (serving or building in the foreground) off a data folder:
// an exclusive flock on "nimbard.lock" in the folder's root, whose content names the holder's
// process id so that a refused process can name it.
//
// The lock belongs to the open file description, so the file is opened close-on-exec: a child
// that inherited it would keep the data folder locked after the daemon ended.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nimbar::daemon {

class DataFolderLock {
 public:
  static constexpr std::string_view fileName = "nimbard.lock";

  struct Busy {
    std::optional<std::int32_t> holder;  // the id found in the file, none when it names none
    bool operator==(const Busy&) const = default;
  };
  using Attempt = std::variant<std::shared_ptr<DataFolderLock>, Busy>;

  // Never waits for the lock. On success the file holds "<pid>\n" and nothing else. Throws
  // NimbarError (internal) when the file cannot be opened (a link or a folder in its place
  // included), is no regular file, or the lock call fails other than by being held.
  static Attempt acquire(const std::filesystem::path& folder, std::int32_t pid = static_cast<std::int32_t>(::getpid()));

  // "nimbard is already running for the data folder <root> (process <id>). Wait until its build
  // ends, then try again."; without an id, no parenthesis.
  static std::string busyMessage(const std::filesystem::path& root, std::optional<std::int32_t> holder);

  // The holder named by a lock file's first bytes: blanks around a decimal 32-bit number.
  static std::optional<std::int32_t> holderOf(std::string_view bytes);

  DataFolderLock(std::filesystem::path url, int descriptor) : url_(std::move(url)), descriptor_(descriptor) {}
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock() { release(); }

  // Ends the lock by closing its descriptor; any number of calls, from any thread, close once.
  void release() noexcept;

  const std::filesystem::path& url() const noexcept { return url_; }

 private:
  std::filesystem::path url_;
  std::mutex mutex_;
  int descriptor_;
};

}  // namespace nimbar::daemon

// The agent's permission-mode reports: a Unix datagram socket that only the agent's user (and
// root) may send to, one mode text per datagram, repeats within a gap dropped, each report handed
// to a callback from the reader's own thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "guest/linux/internal/result/error.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::run {

inline constexpr std::chrono::milliseconds DefaultModeRepeatGap{1000};
inline constexpr std::size_t kModeBytes = 64;

// Binds a datagram socket at `path` (its folder made as needed; a stale file replaced), given to
// uid:gid when this process runs as root, mode 0600.
result::Result<UniqueFd> listenModeSocket(const std::string& path, uid_t uid, gid_t gid);

// True for one of the agent's four permission modes.
bool knownMode(std::string_view text);

// Which datagrams become reports: a known mode of at most kModeBytes bytes that does not repeat
// the last delivered one within the gap (a negative gap lets every repeat through).
class modeFilter {
 public:
  explicit modeFilter(std::chrono::nanoseconds gap) : gap_(gap) {}
  bool accept(std::string_view datagram, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::nanoseconds gap_;
  std::optional<std::string> last_;
  std::chrono::steady_clock::time_point lastAt_{};
};

// One run's open listener and its reader thread.
class ModeReports {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using OnMode = std::function<void(std::string_view mode)>;

  // Takes the listening socket; the reader starts at once. `onMode` is asked for the callback
  // at each delivery (the runner keeps it under its own lock).
  ModeReports(UniqueFd socket, std::string path, std::chrono::nanoseconds gap, std::function<OnMode()> onMode,
              Clock clock = [] { return std::chrono::steady_clock::now(); });
  ModeReports(const ModeReports&) = delete;
  ModeReports& operator=(const ModeReports&) = delete;
  ~ModeReports();

  // Stops the reader, closes the socket and removes its file, once however often it is called;
  // returns after the reader has ended.
  void close();

 private:
  void readModes();

  UniqueFd socket_;
  UniqueFd stop_;  // eventfd: closing a descriptor does not wake a thread polling it
  std::string path_;
  std::chrono::nanoseconds gap_;
  std::function<OnMode()> onMode_;
  Clock clock_;
  std::once_flag once_;
  std::thread reader_;
};

}  // namespace nimbar::guest::run

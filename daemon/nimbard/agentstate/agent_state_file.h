// The saved agent state of one project and agent: the folder that holds it, the byte layout of
// "state.bin" with its limits and record checker, and the one reading loop. Every write and read
// of a state goes through the checker here, so both sides refuse exactly the same files.
//
// Layout (little-endian, no gaps): "NIMBARST", u32 version 1; file records (u8 1, u32 n, n path
// bytes, u32 mode, u64 size, the data); one end record (u8 2, u64 files, u64 bytes, i64 saved-at
// microseconds since 1970); the SHA-256 of every byte before it. An empty state is 69 bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/foundation/nimbar_error.h"
#include "kit/io/unique_fd.h"

namespace nimbar::agentstate {

// Save times are kept to the microsecond, as the file holds them; a 64-bit count of microseconds
// cannot overflow where nanoseconds could.
using SavedAt = std::chrono::sys_time<std::chrono::microseconds>;

struct AgentStateLimits {
  std::int64_t maxFiles = 20000;
  std::uint64_t maxFileBytes = 64ull << 20;
  std::uint64_t maxTotalBytes = 256ull << 20;
  std::int64_t maxPathBytes = 1024;

  static const AgentStateLimits standard;
  bool operator==(const AgentStateLimits&) const = default;
};

struct AgentStateFileHeader {
  std::string path;  // relative to the agent user's home, without "~/"
  std::uint32_t mode = 0;
  std::uint64_t byteCount = 0;
  bool operator==(const AgentStateFileHeader&) const = default;
};

// A piece of the current file's data; never empty.
struct AgentStateBytes {
  std::string bytes;
  bool operator==(const AgentStateBytes&) const = default;
};

// The end record was read and the whole file proved intact.
struct AgentStateEnd {
  std::uint64_t count = 0;
  std::uint64_t totalBytes = 0;
  bool operator==(const AgentStateEnd&) const = default;
};

using AgentStateEvent = std::variant<AgentStateFileHeader, AgentStateBytes, AgentStateEnd>;

struct AgentStateSummary {
  std::int64_t fileCount = 0;
  std::uint64_t totalBytes = 0;
  SavedAt savedAt{};
  bool operator==(const AgentStateSummary&) const = default;
};

// The identity of a loaded state file. The device stays a whole dev_t: cut to 32 bits, two
// btrfs or overlay files could look alike.
struct AgentStateFileID {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const AgentStateFileID&) const = default;
};

// The rules of one stored path.
struct AgentStatePath {
  // Nothing when acceptable, else the short reason ("is empty", "has a .. part", ...).
  static std::optional<std::string> problem(std::string_view path, std::int64_t maxBytes);
};

// Fed with every record in order, by the writer and the reader alike. A call that throws leaves
// the checker as it was.
class AgentStateRecordChecker {
 public:
  // `persist` as written in the agent definition ("~/" and a relative path).
  explicit AgentStateRecordChecker(std::span<const std::string> persist,
                                   AgentStateLimits limits = AgentStateLimits::standard);

  void file(const AgentStateFileHeader& header);
  void bytes(std::int64_t count);
  void end(std::uint64_t count, std::uint64_t totalBytes);

  bool isComplete() const noexcept { return ended_; }
  const AgentStateLimits& limits() const noexcept { return limits_; }
  std::int64_t fileCount() const noexcept { return fileCount_; }
  std::uint64_t totalBytes() const noexcept { return totalBytes_; }

  // A path as messages quote it: its first 120 scalars, controls as "?", "..." when cut.
  static std::string shown(std::string_view path);

 private:
  AgentStateLimits limits_;
  std::vector<std::string> entries_;
  std::set<std::string> files_;
  std::uint64_t due_ = 0;
  bool ended_ = false;
  std::int64_t fileCount_ = 0;
  std::uint64_t totalBytes_ = 0;
};

// The place of the saved states under the data folder, its constants and error builders, and the
// operations on a state as a whole (agent_state_store.cpp).
class AgentStateSave;
class AgentStateSnapshot;

struct AgentStateLoad;

class AgentStateStore {
 public:
  static constexpr std::string_view fileName = "state.bin";
  static constexpr std::string_view badName = "state.bad";
  static constexpr std::string_view temporaryPrefix = "state.bin.tmp-";
  static constexpr std::string_view magic = "NIMBARST";
  static constexpr std::uint32_t version = 1;
  static constexpr std::uint8_t fileTag = 1;
  static constexpr std::uint8_t endTag = 2;
  static constexpr double leftoverAge = 600;

  explicit AgentStateStore(std::string storageRoot, AgentStateLimits limits = AgentStateLimits::standard)
      : storageRoot_(std::move(storageRoot)), limits_(limits) {}

  const std::string& storageRoot() const noexcept { return storageRoot_; }
  const AgentStateLimits& limits() const noexcept { return limits_; }
  // Called right before each rename of state.bin to state.bad, inside the folder lock (tests).
  std::function<void()> beforeSetAsideRename;

  // The agent folder, made level by level (0700) when `create`; nothing when absent and not made.
  std::optional<UniqueFd> openFolder(std::string_view projectID, std::string_view agentID, bool create) const;

  // Loads the saved state: none, damaged (the file set aside, with a warning) or ready.
  AgentStateLoad load(std::string_view projectID, std::string_view agentID,
                      std::span<const std::string> persist) const;
  bool hasState(std::string_view projectID, std::string_view agentID) const noexcept;
  std::string setAsideAfterFailedRestore(std::string_view projectID, std::string_view agentID,
                                         AgentStateFileID file, std::string_view reason) const noexcept;
  AgentStateSave beginSave(std::string_view projectID, std::string_view agentID, std::span<const std::string> persist,
                           std::optional<std::chrono::system_clock::time_point> now = std::nullopt) const;

  // Runs `body` under an exclusive advisory lock of `dirFd`; without it when the lock fails.
  template <class Body>
  static auto exclusively(int dirFd, Body&& body) {
    const bool locked = lockFolder(dirFd);
    struct Unlock {
      int fd;
      bool locked;
      ~Unlock() {
        if (locked) unlockFolder(fd);
      }
    } unlock{dirFd, locked};
    return body();
  }

  // "Saved agent state: <context>: <errno text>." (internal).
  static NimbarError failure(std::string_view context, int error);
  // "the stored file is damaged: <reason>" (invalidState).
  static NimbarError damage(std::string_view reason);
  static bool isPlainName(std::string_view name) noexcept;

  // Reads a state from offset 0 with positional reads, checking every record with `checker`
  // and the checksum; `emit` sees each event. The descriptor is neither closed nor moved.
  static AgentStateSummary parse(int fd, AgentStateRecordChecker& checker, std::int64_t chunkBytes,
                                 const std::function<void(AgentStateEvent)>& emit);

  // Removes temporaries older than `leftoverAge` that no live save holds locked. Never throws.
  static void removeLeftovers(int dirFd, std::optional<std::chrono::system_clock::time_point> now = std::nullopt) noexcept;
  static void sweepLeftovers(const std::string& dataRoot,
                             std::optional<std::chrono::system_clock::time_point> now = std::nullopt) noexcept;

 private:
  static bool lockFolder(int dirFd) noexcept;
  static void unlockFolder(int dirFd) noexcept;
  std::string setAside(int dirFd, std::string_view reason, const AgentStateFileID* checked) const noexcept;

  std::string storageRoot_;
  AgentStateLimits limits_;
};

}  // namespace nimbar::agentstate

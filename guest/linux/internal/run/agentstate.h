// The agent's saved state: files below the run user's home that persist between runs of a project,
// sent to the host over the bulk channel at the end of a run and received from it before the
// next agent starts. Both directions walk one component at a time and never follow a link.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "guest/linux/internal/link/stream.h"
#include "guest/linux/internal/result/error.h"
#include "kit/run/bulk_receiver.h"

namespace nimbar {
struct ConfigureRun;
struct RunHomeFile;
}  // namespace nimbar
namespace nimbar::guest::run {

inline constexpr int StateScanDepth = 512;
inline constexpr std::size_t stateNameBatch = 256;
inline constexpr mode_t RestoredFolderMode = 0700;
inline constexpr mode_t RestoredFileModeBits = 0600;
// A host that takes nothing of the state for this long has gone.
inline constexpr std::chrono::seconds stateWriteWait{30};

// "the restore of the saved state failed": the fault lies with this guest.
const result::Error& ErrRestoreWork();
// "the saved state from the host was incomplete": the stream or the host is at fault.
const result::Error& ErrStateIncomplete();
// "saved agent state beyond a limit".
const result::Error& ErrStateLimit();

// Walks the persisted paths below `home` and sends each eligible file, then the end record. Any
// error sends one abort record before it is returned.
result::Result<BulkResult> SaveAgentState(const std::string& home, std::int64_t uid, std::span<const std::string> persist,
                                          link::Writer& sink);
// Receives the state into `home` for uid:gid; every error is of the ErrRestoreWork or the
// ErrStateIncomplete class. Files restored before a failure stay; the one being written goes.
result::Result<BulkResult> RestoreAgentState(const std::string& home, uid_t uid, gid_t gid,
                                             std::span<const std::string> persist, link::Reader& source);

// The agent's state file, made when the environment carries an API key or an OAuth token.
std::optional<RunHomeFile> claudeStateFile(const std::map<std::string, std::string>& env);
// The message's home files, then the agent's state file unless one of them has its path.
std::vector<RunHomeFile> homeFilesFor(const ConfigureRun& m);

}  // namespace nimbar::guest::run

// Call logging shared by the app and the daemon: the one log subsystem both programs write
// under, a logger per category, and the outcome line of every call that crosses the daemon link
// ("daemon listRuns ok 3 ms", "app stopRun refused invalidState 41 ms: <message>").
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/foundation/nimbar_error.h"
#include "kit/log/logger.h"

namespace nimbar {

// The continuous clock: keeps counting while the machine sleeps (CLOCK_BOOTTIME).
struct ContinuousClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ContinuousClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

namespace NimbarLog {

inline constexpr std::string_view subsystem = "com.ulmora.nimbar";

// Short call names whose successes are logged at debug level. The image list is here under both
// of its names: "listImages" (daemon) and "imageList" (app).
inline constexpr std::array<std::string_view, 38> readCalls{
    "hello", "effectiveConfig", "readConfigFile", "validateConfig", "attachRun", "listRuns", "getRun",
    "listImages", "imageList", "imageStatus", "listBuilds", "readBuildLog", "listCredentials", "runPolicy",
    "runSettings", "changeSets", "changeSet", "fileDiff", "fileHistory", "fileVersionDiff", "runDiskUse",
    "events", "eventBlob", "allEvents", "networkHosts", "networkCoverage", "adviceRecords", "signInWays",
    "contextFiles", "readContextFile", "listCustomImages", "imageSessionStatus", "mcpServers",
    "memoryOverview", "readMemoryFile", "memoryLinks", "memoryProposals", "runProgress"};

log::Logger logger(std::string_view category);

// The text before the first "(": "listRuns(filter:reply:)" gives "listRuns".
std::string callName(std::string_view fullName);

// Exact, case-sensitive membership in `readCalls`.
bool isRead(std::string_view call) noexcept;

// Whole milliseconds from `since` to now on the continuous clock, truncated toward zero.
std::int64_t milliseconds(ContinuousClock::time_point since) noexcept;
std::int64_t millisecondsBetween(ContinuousClock::time_point since, ContinuousClock::time_point now) noexcept;

// One line per call: refused at error level when `error` is present, else ok at debug level for
// reads and at the default level for everything else. Nothing is formatted when the level is off.
void outcome(const log::Logger& logger, std::string_view side, std::string_view call, std::int64_t ms,
             const std::optional<NimbarError>& error);

}  // namespace NimbarLog
}  // namespace nimbar

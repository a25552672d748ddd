// The one table of agent-state transfer limits, read by the bulk frames, the bulk receiver and
// the persist-entry rules.
#pragma once

#include <cstdint>

namespace nimbar::BulkLimits {

inline constexpr std::int64_t payloadBytes = 262144;       // content bytes in one data frame
inline constexpr std::int64_t files = 20000;               // file records in one transfer
inline constexpr std::int64_t fileBytes = 67108864;        // size of one file
inline constexpr std::int64_t totalBytes = 268435456;      // sizes of all files of a transfer
inline constexpr std::int64_t pathBytes = 1024;            // UTF-8 bytes of a path
inline constexpr std::int64_t modeMax = 0777;
inline constexpr std::int64_t skippedMax = 4294967295;     // the whole unsigned 32-bit field
inline constexpr std::int64_t persistEntries = 8;
inline constexpr std::int64_t persistEntryBytes = 512 + 2;  // relative path plus "~/"
inline constexpr std::int64_t fileHeader = 10;             // file payload bytes ahead of the path
inline constexpr std::int64_t endLength = 16;

}  // namespace nimbar::BulkLimits

// The limits and name rules of shared agent memory, and the one error of every memory request
// check. The same constants bound the daemon's own memory work (overview, saved-state reader,
// notebook store, notebook copy into a run). Byte limits count UTF-8 bytes; every bound is
// inclusive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::MemoryLimits {

inline constexpr std::int64_t maxRows = 512;             // rows of one overview reply
inline constexpr std::int64_t maxFilesPerRow = 256;      // files of one overview row or one notebook
inline constexpr std::int64_t maxTextBytes = 65'536;     // one file text, one proposal text
inline constexpr std::int64_t maxNotebookCopyBytes = 32'768;  // a notebook's joined text copied into a run
inline constexpr std::int64_t maxLinks = 256;
inline constexpr std::int64_t maxMembers = 16;           // members of a link, confirmed projects of a request
inline constexpr std::int64_t maxProposals = 512;
inline constexpr std::int64_t maxPathBytes = 1'024;      // of a memory file path
inline constexpr std::int64_t maxNotes = 64;             // notes of one overview reply
inline constexpr std::int64_t maxNoteBytes = 512;

// invalidState "The memory request is not valid.", whatever the fault was.
const NimbarError& notValid();

// 4 to 128 bytes of ASCII letters, digits, '.', '_' and '-', ending in ".md" and not beginning
// with '.': always one plain name inside the notebook folder.
bool isNotebookFileName(std::string_view name) noexcept;

// A relative path of 1 to 1024 bytes without control bytes (below 0x20, or 0x7F) whose '/'-parts
// are neither empty, "." nor "..". Other bytes, spaces and non-ASCII text included, are allowed.
bool isMemoryPath(std::string_view path) noexcept;

// "*" (every agent of the project), or an agent id.
bool isMemberAgent(std::string_view agentId);

// Throws notValid() unless the path is absolute, at most 1024 bytes and free of NUL bytes.
void checkProjectRoot(std::string_view path);

// At most maxNotes notes (tested first) of at most maxNoteBytes each.
bool checkNotes(const std::vector<std::string>& notes) noexcept;

// True when `count` elements stay within `limit`.
constexpr bool fits(std::size_t count, std::int64_t limit) noexcept {
  return limit >= 0 && count <= static_cast<std::uint64_t>(limit);
}

}  // namespace nimbar::MemoryLimits

// Small files placed in the run user's home, written one component at a time from the home folder
// without ever following a link: missing folders made for the user, plain files in the way
// replaced. Files are created exclusively in place; a run's home lives only as long as its VM.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guest/linux/internal/result/error.h"

namespace nimbar {
struct RunHomeFile;
}
namespace nimbar::guest::run {

inline constexpr std::size_t kMaxHomeFiles = 16;
inline constexpr std::size_t kMaxHomeFileBytes = 262144;

// Checks the whole list (count, total size, paths, modes) before anything is written.
result::Status WriteHomeFiles(const std::string& home, uid_t uid, gid_t gid, std::span<const RunHomeFile> files);
result::Result<std::vector<std::string>> splitHomePath(std::string_view path);
// A folder below `dirFd` (an absolute name ignores it), never a link; -1 with errno on failure.
int openNoFollowDir(int dirFd, const char* name) noexcept;
// Walks the folders of `parts` from `home` (made 0700 for uid:gid when missing) and creates the last.
result::Status writeHomeFile(int home, uid_t uid, gid_t gid, const std::vector<std::string>& parts, mode_t mode,
                             std::span<const std::byte> data);
// Creates `name` in the folder: a plain file in the way is removed, anything else refused.
result::Status createHomeFile(int dirFd, const std::string& name, uid_t uid, gid_t gid, mode_t mode,
                              std::span<const std::byte> data);

// A folder component made 0700 for uid:gid when missing (an existing one keeps its owner and mode)
// and opened without following a link: "<name> is not a plain folder: <cause>".
result::Result<int> enterOwnedFolder(int dirFd, const std::string& name, uid_t uid, gid_t gid);
// Looks at `name` without following a link: a plain file is removed, a link or anything else that
// is not a plain file is refused, a missing name is fine.
result::Status clearForFile(int dirFd, const std::string& name);

}  // namespace nimbar::guest::run

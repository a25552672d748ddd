// Folders opened below a root without following any link, and the small files the host puts
// into the guest's /etc, written as root through real, root-owned folders and replaced atomically.
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "guest/linux/internal/result/error.h"
#include "kit/io/unique_fd.h"

namespace nimbar {
struct RunSystemFile;
}
namespace nimbar::guest::run {

inline constexpr std::size_t kMaxSystemFiles = 4;
inline constexpr std::size_t kMaxSystemFileBytes = 8192;
inline constexpr std::size_t kMaxSystemPathBytes = 256;

// Opens the folder `rel` below the folder `root`, one component at a time, following no link.
// With `create`, a missing last component (every one with `createAll`) is made with mode 0755.
// A component that is missing, not a folder or a link fails wrapping ErrSkipTarget.
result::Result<UniqueFd> openBeneath(const std::string& root, std::string_view rel, bool create, bool createAll);

// Checks all files first (count, total size, paths, modes, no path twice), then writes each below
// `root` (an absolute folder standing for /etc), owned by uid:gid; the first failure stops.
result::Status writeSystemFiles(const std::string& root, uid_t uid, gid_t gid, std::span<const RunSystemFile> files);

// The components below "/etc/" of a system file's path, the last one its name.
result::Result<std::vector<std::string>> splitSystemPath(std::string_view path);
result::Result<mode_t> systemFileMode(std::string_view mode);
// A folder the writes may go through: a folder owned by `uid`, not writable by group or other.
result::Status checkSystemFolder(int fd, uid_t uid);

// Makes the temporary name of a file being replaced; replaceable for tests.
extern std::function<result::Result<std::string>()> systemTempName;

}  // namespace nimbar::guest::run

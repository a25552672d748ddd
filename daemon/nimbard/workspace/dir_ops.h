// The folder operations every workspace walk stands on: open flags, the error of a failed system
// call, the sorted listing of a folder held by descriptor, opening a subfolder by name and removing
// a tree. All of it goes through kit/io's one folder walk; nothing here resolves a path from the
// root of the file system or follows a symbolic link.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/foundation/nimbar_error.h"
#include "kit/io/folder_walk.h"

namespace nimbar::daemon::DirOps {

inline constexpr std::int64_t defaultFolderLimit = 1000000;
inline constexpr int readFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
inline constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The internal error of a failed call: "<phrase> <path>: <strerror>.". Built, not thrown.
NimbarError fail(std::string_view phrase, std::string_view path, int error = errno);

// The capacity error of a folder holding more than `limit` entries.
NimbarError folderTooLarge(std::int64_t limit);

// The names of the folder open as `fd`, sorted ("." and ".." left out). Names that are not valid
// UTF-8 are left out and counted in `unreadable`; they count toward `limit`.
std::vector<std::string> names(int fd, std::int64_t& unreadable, std::int64_t limit = defaultFolderLimit);

// The order and filter of `names`, for walks that read a folder through kit/io: drops names that
// are not valid UTF-8 (counting them) and sorts the rest by Unicode scalars after canonical
// normalisation (plain byte order for ASCII names).
void arrange(std::vector<std::string>& names, std::int64_t& unreadable);

// openat(parent, name, dirFlags): a new descriptor, or -1 with errno set. Never throws.
int openFolder(int parent, std::string_view name);

// Removes the entry `name` of `parent` and, for a folder, everything in it, by the raw byte names
// it finds (so a folder holding a name that is not UTF-8 is emptied too). An entry already gone
// is no failure. Levels 0 to 511 are removed; deeper fails "the folder is too deep".
void removeTree(int parent, std::string_view name, int depth = 0);

// `relative` + "/" + `name`, or `name` alone at the top.
std::string joinPath(std::string_view relative, std::string_view name);

// The message for a failure of kit/io's walk under the folder whose relative path is `folder`,
// in the walks' shared wording ("Can't read", "Can't open", "Can't read the folder", the
// folder capacity error, or the conflict for an entry replaced while it was opened).
NimbarError walkError(const io::WalkFailure& failure, std::string_view folder, std::int64_t folderLimit);

}  // namespace nimbar::daemon::DirOps

// The one descriptor-relative walk over folder trees: removal, measuring and any visitor.
//
// Every step is relative to an open folder descriptor. An entry's status is read with
// fstatat(AT_SYMLINK_NOFOLLOW); a folder is opened with openat(O_RDONLY | O_DIRECTORY |
// O_NOFOLLOW | O_CLOEXEC) and its device and inode are compared again after the open, so a folder
// swapped for a link or another folder in between is never entered. A walk stays on one device
// and goes at most `maxDepth` levels deep. A folder's names are read whole and its listing closed
// before the walk descends, so a walk holds one descriptor per level.
//
// Nothing here throws: a failure is a `WalkFailure`, the name of the entry that failed and the
// errno, from which each caller builds its own message.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbar::io {

// Levels 0 to 256 below the walk's top entry are walked; level 257 fails with ELOOP.
inline constexpr int kMaxWalkDepth = 256;

// Which step of the walk failed, for callers whose messages name the action.
enum class WalkStep : std::uint8_t {
  status,    // fstatat of the entry (or the depth limit: ELOOP)
  open,      // opening a folder (or a folder on another device: EXDEV)
  identity,  // the opened folder is not the one whose status was read (EAGAIN), or fstat failed
  listing,   // reading a folder's names (E2BIG: more than WalkRules::maxNames)
  visitor,   // a callback returned the errno
};

struct WalkFailure {
  std::string name;  // the entry (or the label of the top folder) that failed
  int error = 0;     // errno
  WalkStep step = WalkStep::visitor;
  // The step only shapes messages: the same entry failing with the same errno is the same failure.
  bool operator==(const WalkFailure& other) const { return name == other.name && error == other.error; }
};

struct WalkEntry {
  int parentFd;              // the open folder holding the entry
  std::string_view name;     // its name in that folder
  const struct stat& status;  // read without following a link (for a folder: as opened)
  int depth;                 // the walk's top entry is the level the caller gave
};

// Returned by beforeFolder or onEnterFolder: the folder is neither listed nor left (no
// onLeaveFolder), and the walk goes on with its next sibling. For a visitor that must not go
// below some folders (a mount point on the same device, a VM-local or excluded folder).
inline constexpr int kSkipFolder = -1;

// What a walk does at each entry. A callback returns 0 to go on, or an errno that stops the walk
// with a failure naming the entry.
class FolderVisitor {
 public:
  virtual ~FolderVisitor() = default;
  // Anything but a folder: a file, a link (never followed), a socket, a device.
  virtual int onEntry(const WalkEntry&) { return 0; }
  // A folder found by its status, before it is opened; kSkipFolder passes over it unopened.
  virtual int beforeFolder(const WalkEntry&) { return 0; }
  // A folder just opened as `fd` and checked, before it is listed; kSkipFolder passes over it.
  virtual int onEnterFolder(const WalkEntry&, int /*fd*/) { return 0; }
  // A strict walk met a folder on another device (its status as read, never opened): an errno
  // stops the walk (EXDEV by default), 0 passes over it.
  virtual int onOtherDevice(const WalkEntry&) { return EXDEV; }
  // The names just read from the folder open as `fd`, whose entries are at level `depth`. The
  // visitor may reorder or drop names; the walk visits what is left, in that order.
  virtual int onListed(int /*fd*/, int /*depth*/, std::vector<std::string>& /*names*/) { return 0; }
  // A folder after everything in it was walked.
  virtual int onLeaveFolder(const WalkEntry&) { return 0; }
};

struct WalkRules {
  int maxDepth = kMaxWalkDepth;
  // false (strict): a folder on another device fails with EXDEV, a folder that cannot be opened
  // fails with its errno, a folder replaced between status and open fails with EAGAIN.
  // true (lenient, for measuring): entries of any kind on another device are passed over, as are
  // folders that cannot be opened for EACCES, EPERM or ENOENT and folders that were replaced.
  bool passOver = false;
  // true: folders that cannot be opened for EACCES, EPERM or ENOENT are passed over (as with
  // passOver), while everything else stays strict.
  bool skipUnopenable = false;
  // A folder holding more names than this fails its listing with E2BIG, read no further.
  std::size_t maxNames = std::numeric_limits<std::size_t>::max();
};

// The names in the folder open as `dirFd` except "." and "..", in listing order. The descriptor
// is duplicated for the listing, so `dirFd` stays open and unmoved. Returns the errno on failure,
// E2BIG as soon as more than `maxNames` names were read.
int listFolder(int dirFd, std::vector<std::string>& names,
               std::size_t maxNames = std::numeric_limits<std::size_t>::max());

// Walks the entry `name` of the folder `parentFd` at level `depth`, staying on `device`.
std::optional<WalkFailure> walkEntry(int parentFd, std::string_view name, dev_t device, int depth,
                                     FolderVisitor& visitor, const WalkRules& rules = {});

// Walks everything inside the open folder `dirFd` (its entries at level `depth`), staying on
// `device`. A listing failure is reported under `label`.
std::optional<WalkFailure> walkInside(int dirFd, std::string_view label, dev_t device, int depth,
                                      FolderVisitor& visitor, const WalkRules& rules = {});

// Removes the entry `name` of `parentFd` with everything below it, strictly: never following a
// link, never leaving `device`, at most kMaxWalkDepth levels below level `depth`. Files and links
// are unlinked with unlinkat; folders are made 0700 (so read-only ones can be emptied) and removed
// with unlinkat(AT_REMOVEDIR). An entry that is already gone is no failure. `maxDepth` is the
// deepest level removed (kMaxWalkDepth unless the caller allows more).
std::optional<WalkFailure> removeTree(int parentFd, std::string_view name, dev_t device, int depth = 0,
                                      int maxDepth = kMaxWalkDepth);

// Disk use of a tree. `apparentBytes` is the allocated size (st_blocks * 512); `bytes` counts only
// blocks the file does not share with clones (privateSize), or the allocated size when the file
// system cannot tell. A file with several hard links counts once.
struct TreeSize {
  std::int64_t bytes = 0;
  std::int64_t apparentBytes = 0;
  bool operator==(const TreeSize&) const = default;
};

// Measures everything inside the open folder `dirFd` leniently (see WalkRules::passOver), its
// entries at level 1. The folder's own blocks and those of its subfolders are not counted.
std::optional<WalkFailure> measureInside(int dirFd, std::string_view label, dev_t device, TreeSize& size);

// The allocated bytes of the regular file `name` in `parentFd` that it shares with no other file:
// st_blocks * 512 less the extents FS_IOC_FIEMAP flags as shared, never below 0. None when the file
// cannot be opened or the file system cannot map its extents (EOPNOTSUPP, ENOTTY).
std::optional<std::int64_t> privateSize(int parentFd, std::string_view name);

}  // namespace nimbar::io

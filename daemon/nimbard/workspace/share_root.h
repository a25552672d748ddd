// A folder held open by descriptor for sharing with a VM or copying from: refused when it is or
// touches a forbidden folder, scanned for mount points and forbidden folders inside it, and
// verified again right before use. Shared by reference between the tasks that use it.
//
// The descriptor is shared, never lent as a bare number: `descriptor()` and `verify()` hand out a
// shared owner, and the folder is closed only once `close()` was called and every borrower has
// let go, so a walk or a VM share never works on a number the process has reused. The VM layer
// shares the folder through "/proc/self/fd/N" of the owner `verify()` returned, so no window
// opens between the check and the share.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/nimbard/workspace/forbidden_folders.h"
#include "kit/io/unique_fd.h"

namespace nimbar::daemon {

class ShareRoot {
 public:
  static constexpr std::int64_t defaultScanLimit = 200000;
  static constexpr std::int64_t maxScanDepth = 100;
  static constexpr std::int64_t folderNameLimit = 200000;

  using Kind = ShareKind;

  // Opens the folder at the absolute `path` (links in its parents resolved, a link as its last
  // component refused), checks it and, when `scan` is set, its tree. Throws NimbarError
  // (shareRefused) naming `path` as given; nothing stays open after a failure.
  static std::shared_ptr<ShareRoot> open(const std::string& path, const ForbiddenFolders& forbidden,
                                         Kind kind = Kind::project, std::int64_t scanLimit = defaultScanLimit,
                                         std::int64_t maxDepth = maxScanDepth, bool scan = true);

  // The held folder, or null once closed.
  std::shared_ptr<const UniqueFd> descriptor() const;
  // Checks that the held folder is still the folder that was opened, that its path still leads to
  // it and that it still passes the forbidden-folder check; returns the verified descriptor.
  std::shared_ptr<const UniqueFd> verify() const;
  // Lets go of the held descriptor; it closes when the last borrower lets go too. Idempotent.
  void close();

  // The fully resolved path of `path`, or nothing.
  static std::optional<std::string> realPath(const std::string& path);

  const std::string& path() const { return path_; }
  dev_t device() const { return identity_.device; }
  ino_t inode() const { return identity_.inode; }
  Kind kind() const { return kind_; }

  ShareRoot(std::string path, FileIdentity identity, Kind kind, ForbiddenFolders forbidden, UniqueFd fd);

 private:
  std::string path_;
  FileIdentity identity_;
  Kind kind_;
  ForbiddenFolders forbidden_;
  mutable std::mutex lock_;
  std::shared_ptr<const UniqueFd> fd_;
};

}  // namespace nimbar::daemon

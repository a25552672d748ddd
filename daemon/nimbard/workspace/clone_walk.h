// The copy of one folder tree into another, both held by descriptor: every regular file is
// cloned (FICLONE) where the file system can, and copied byte for byte only where it cannot,
// after the whole project was measured against a size cap. Folders are made anew with the
// source's mode and times, links with the same target text; special files and VM-local folders
// and links are left out. The walk is kit/io's folder walk with a visitor that makes the copy.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace nimbar::io {
class FileCloneOps;
}

namespace nimbar::daemon {

class CloneWalk {
 public:
  enum class Mode : std::uint8_t {
    automatic,  // clone each file; copy bytes only where the volume cannot clone
    copyOnly,   // copy the bytes of every file, never try a clone
  };

  struct Report {
    std::int64_t files = 0;
    std::int64_t folders = 0;
    std::int64_t links = 0;
    std::int64_t skippedSpecial = 0;
    std::vector<std::string> skippedVMLocal;
    std::int64_t bytes = 0;
    bool copied = false;
    bool operator==(const Report&) const = default;
  };

  static const std::vector<std::string>& defaultVMLocalNames();
  static constexpr std::int64_t defaultMaxEntries = 200000;
  static constexpr std::int64_t defaultMaxCopyBytes = 5368709120;  // 5 GiB
  static constexpr std::int64_t maxDepth = 100;

  explicit CloneWalk(const std::vector<std::string>& vmLocalNames = defaultVMLocalNames(),
                     std::int64_t maxEntries = defaultMaxEntries, std::int64_t maxCopyBytes = defaultMaxCopyBytes,
                     Mode mode = Mode::automatic);

  std::set<std::string> vmLocalNames;
  std::int64_t maxEntries;
  std::int64_t maxCopyBytes;
  Mode mode;
  // Called once, with the measured size, when the walk is about to copy bytes; may throw to stop.
  std::function<void(std::int64_t)> beforeCopy;
  // The clone and copy system calls; null means the real ones. Tests put a fake here.
  io::FileCloneOps* cloneOps = nullptr;

  // Copies everything inside `from` into the existing folder `to`. Both descriptors stay the
  // caller's. Throws NimbarError (or what beforeCopy threw); what was made stays.
  Report run(int from, int to) const;
};

}  // namespace nimbar::daemon

// A run's further folders (run.filesystem.volumes): checked and held open by descriptor, then
// copied one by one into "volumes-staging" in the run folder and published into the VM's share as
// "volumes" by one exclusive rename, so the share holds all of them or none. Copies share one byte
// budget with the project copy; the disk of the data folder keeps a minimum free.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nimbard/workspace/clone_walk.h"
#include "daemon/nimbard/workspace/exclusions.h"
#include "daemon/nimbard/workspace/forbidden_folders.h"
#include "daemon/nimbard/workspace/share_root.h"
#include "kit/foundation/identifiers.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/guest/configure_run.h"
#include "storage/folder/data_folder.h"

namespace nimbar::daemon {

class VolumeBuilder {
 public:
  using FreeBytes = std::function<std::optional<std::uint64_t>(int fd)>;
  using Roots = std::vector<std::shared_ptr<ShareRoot>>;

  static const std::vector<std::string>& credentialFolders();
  static constexpr std::uint64_t defaultMinimumFreeBytes = 5368709120;
  static constexpr std::string_view stagingName = "volumes-staging";

  VolumeBuilder(storage::DataFolder data, ForbiddenFolders forbidden, std::vector<std::string> exclude = {},
                CloneWalk::Mode mode = CloneWalk::Mode::automatic, std::int64_t maxEntries = CloneWalk::defaultMaxEntries,
                std::int64_t maxCopyBytes = CloneWalk::defaultMaxCopyBytes,
                std::int64_t scanLimit = ShareRoot::defaultScanLimit, std::string guestHome = "/home/agent",
                std::uint64_t minimumFreeBytes = defaultMinimumFreeBytes, FreeBytes freeBytes = &VolumeBuilder::freeBytesOf);

  storage::DataFolder data;
  ForbiddenFolders forbidden;
  CloneWalk walk;
  Exclusions exclusions;
  std::int64_t scanLimit;
  std::string guestHome;
  std::int64_t maxCopyBytes;
  std::uint64_t minimumFreeBytes;
  FreeBytes freeBytes;

  // Checks the whole list and opens every folder; the caller closes the roots.
  Roots open(const std::vector<std::string>& paths, const ShareRoot& project, const std::string& projectMountPath) const;
  // Copies the further folders into the share's "volumes"; returns where each lies and mounts.
  std::vector<RunVolume> build(const std::vector<std::string>& paths, const ShareRoot& project,
                               const std::string& projectMountPath, const ShareRoot& share, const RunID& run,
                               std::int64_t copiedBytes = 0) const;

  static void checkText(const std::string& path, const std::string& projectMountPath,
                        const std::vector<std::string>& earlier, const std::string& home);
  void checkCredentials(const std::string& path, const FileIdentity& identity,
                        const std::vector<FileIdentity>& chain) const;
  static std::vector<FileIdentity> checkedChain(int fd, const std::string& path);
  static std::vector<FileIdentity> checked(std::vector<FileIdentity> chain, const std::string& path,
                                           std::optional<FileIdentity> slash);
  static NimbarError refused(const std::string& path, const std::string& reason);
  static std::string reason(const NimbarError& error, const std::string& path);
  void checkFree(const std::string& path, int runFd, std::int64_t adding) const;
  // f_bavail * f_frsize of the disk holding `fd` (saturating), or nothing.
  static std::optional<std::uint64_t> freeBytesOf(int fd);
  static std::string size(std::int64_t bytes);

 private:
  void buildInside(const Roots& roots, const ShareRoot& share, int runFd, std::int64_t copiedBytes) const;
};

}  // namespace nimbar::daemon

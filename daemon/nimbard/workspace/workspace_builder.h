// A run's private copy of the project: "baseline" (the project as the run began) and "staging"
// in the run folder, then "staging" moved by one exclusive rename into the VM's share folder as
// "workspace". `finish` moves the workspace back into the run folder beside the baseline.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/nimbard/workspace/clone_walk.h"
#include "daemon/nimbard/workspace/exclusions.h"
#include "daemon/nimbard/workspace/folder_access.h"
#include "daemon/nimbard/workspace/git_cleanup.h"
#include "daemon/nimbard/workspace/share_root.h"
#include "daemon/nimbard/workspace/tracked_excluded.h"
#include "kit/foundation/identifiers.h"
#include "storage/folder/data_folder.h"

namespace nimbar::daemon {

class WorkspaceBuilder {
 public:
  struct Outcome {
    CloneWalk::Report baseline;
    CloneWalk::Report workspace;
    std::vector<ExcludedFile> excluded;
    GitCleanup::Result git;
    TrackedExcludedResult trackedExcluded;
    bool operator==(const Outcome&) const = default;
  };

  // The only entries a VM's share folder may hold.
  static constexpr std::array<std::string_view, 3> shareEntries = {"workspace", "inbox", "volumes"};

  explicit WorkspaceBuilder(storage::DataFolder data,
                            const std::vector<std::string>& vmLocalNames = CloneWalk::defaultVMLocalNames(),
                            std::vector<std::string> exclude = {}, CloneWalk::Mode mode = CloneWalk::Mode::automatic,
                            std::int64_t maxEntries = CloneWalk::defaultMaxEntries,
                            std::int64_t maxCopyBytes = CloneWalk::defaultMaxCopyBytes);

  storage::DataFolder data;
  CloneWalk walk;
  Exclusions exclusions;

  // Throws NimbarError; on a failure after "baseline" and "staging" were made both are removed.
  Outcome build(const ShareRoot& project, const ShareRoot& share, const RunID& run, const VMID& vm) const;
  // Moves the share folder's "workspace" into the run folder; returns its new path.
  std::filesystem::path finish(const RunID& run, const VMID& vm) const;

  static void probeProjectFolder(const std::string& path);
  static void probeProjectFolder(const std::string& path, FolderSystem& system);

  // Refuses (shareRefused) a share folder holding anything but the entries a VM's share may hold.
  static void checkShareEntries(int shareFd, const std::string& sharePath);

 private:
  Outcome buildInside(const ShareRoot& project, const ShareRoot& share, int runFd) const;
};

}  // namespace nimbar::daemon

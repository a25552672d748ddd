// An image session's VM gets its own cleaned copy of the project: cloned into "project-copy" in
// the session's build folder, secret files removed, git data cleaned, then moved into the VM's
// share as "workspace" by one exclusive rename. No baseline is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nimbard/workspace/clone_walk.h"
#include "daemon/nimbard/workspace/exclusions.h"
#include "daemon/nimbard/workspace/share_root.h"
#include "kit/foundation/identifiers.h"
#include "storage/folder/data_folder.h"

namespace nimbar::daemon {

class SessionCopy {
 public:
  static constexpr std::string_view folderName = "project-copy";

  explicit SessionCopy(storage::DataFolder data,
                       const std::vector<std::string>& vmLocalNames = CloneWalk::defaultVMLocalNames(),
                       std::vector<std::string> exclude = {}, std::int64_t maxEntries = CloneWalk::defaultMaxEntries,
                       std::int64_t maxCopyBytes = CloneWalk::defaultMaxCopyBytes);

  storage::DataFolder data;
  CloneWalk walk;
  Exclusions exclusions;

  // Throws NimbarError; after a failure no "project-copy" made by this call is left.
  CloneWalk::Report build(const ShareRoot& project, const ShareRoot& share, const BuildID& session,
                          const VMID& vm) const;
};

}  // namespace nimbar::daemon

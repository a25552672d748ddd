#include "daemon/nimbard/workspace/session_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "daemon/nimbard/workspace/dir_ops.h"
#include "daemon/nimbard/workspace/git_cleanup.h"
#include "daemon/nimbard/workspace/workspace_builder.h"
#include "kit/io/unique_fd.h"

namespace nimbar::daemon {

using Code = NimbarError::Code;

SessionCopy::SessionCopy(storage::DataFolder dataFolder, const std::vector<std::string>& vmLocalNames,
                         std::vector<std::string> exclude, std::int64_t maxEntries, std::int64_t maxCopyBytes)
    : data(std::move(dataFolder)),
      walk(vmLocalNames, maxEntries, maxCopyBytes, CloneWalk::Mode::automatic),
      exclusions(std::move(exclude)) {}

CloneWalk::Report SessionCopy::build(const ShareRoot& project, const ShareRoot& share, const BuildID& session,
                                     const VMID& vm) const {
  if (project.kind() != ShareRoot::Kind::project || share.kind() != ShareRoot::Kind::workspace)
    throw NimbarError(Code::invalidState, "The session copy needs a project root and a share folder.");
  project.verify();
  share.verify();
  const auto real = ShareRoot::realPath(data.shareFolder(vm).string());
  if (!real || *real != share.path())
    throw NimbarError(Code::shareRefused, share.path() + " is not the share folder of " + vm.rawValue() + ".");
  {
    const auto held = share.descriptor();
    WorkspaceBuilder::checkShareEntries(held->get(), share.path());
  }
  const std::string buildFolder = data.buildFolder(session).string();
  const UniqueFd build(DirOps::openFolder(AT_FDCWD, buildFolder));
  if (!build) throw DirOps::fail("Can't open", buildFolder);
  const std::string staging(folderName);
  if (::mkdirat(build.get(), staging.c_str(), 0700) != 0) {
    if (errno == EEXIST) throw NimbarError(Code::conflict, buildFolder + "/" + staging + " exists.");
    throw DirOps::fail("Can't make", staging);
  }
  try {
    const UniqueFd copy(DirOps::openFolder(build.get(), staging));
    if (!copy) throw DirOps::fail("Can't open", staging);
    CloneWalk::Report report;
    {
      const auto source = project.descriptor();
      if (!source) throw Refusal{"was closed before it was verified"}.error(project.path());
      report = walk.run(source->get(), copy.get());
    }
    (void)exclusions.apply(copy.get());
    (void)GitCleanup().run(copy.get());
    const auto target = share.verify();
    WorkspaceBuilder::checkShareEntries(target->get(), share.path());
    if (::renameat2(build.get(), staging.c_str(), target->get(), "workspace", RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) throw NimbarError(Code::conflict, share.path() + "/workspace already exists.");
      throw DirOps::fail("Can't move the copy into", share.path());
    }
    return report;
  } catch (...) {
    try {
      DirOps::removeTree(build.get(), staging);
    } catch (const NimbarError&) {
      // The copy's own error is what the caller needs; the build folder goes with the session.
    }
    throw;
  }
}

}  // namespace nimbar::daemon

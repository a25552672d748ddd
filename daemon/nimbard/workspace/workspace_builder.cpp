#include "daemon/nimbard/workspace/workspace_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "daemon/nimbard/workspace/dir_ops.h"
#include "kit/io/atomic_file.h"
#include "kit/io/folder_walk.h"
#include "kit/io/unique_fd.h"
#include "kit/unicode/utf8.h"

namespace nimbar::daemon {
namespace {

using Code = NimbarError::Code;

UniqueFd openPath(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), DirOps::dirFlags));
  if (!fd) throw DirOps::fail("Can't open", path.string());
  return fd;
}

// An exclusive move: never replaces what stands at the target (an empty folder included), and a
// file system without the flag fails instead of falling back to a plain rename.
int moveExclusively(int fromFd, const char* from, int toFd, const char* to) {
  return ::renameat2(fromFd, from, toFd, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

}  // namespace

WorkspaceBuilder::WorkspaceBuilder(storage::DataFolder dataFolder, const std::vector<std::string>& vmLocalNames,
                                   std::vector<std::string> exclude, CloneWalk::Mode mode, std::int64_t maxEntries,
                                   std::int64_t maxCopyBytes)
    : data(std::move(dataFolder)),
      walk(vmLocalNames, maxEntries, maxCopyBytes, mode),
      exclusions(std::move(exclude)) {}

void WorkspaceBuilder::checkShareEntries(int shareFd, const std::string& sharePath) {
  std::vector<std::string> names;
  if (const int error = io::listFolder(shareFd, names)) throw DirOps::fail("Can't read the folder", sharePath, error);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (std::find(shareEntries.begin(), shareEntries.end(), name) != shareEntries.end()) continue;
    std::string shown;
    unicode::appendEscaped(shown, name);
    throw NimbarError(Code::shareRefused, sharePath + " holds " + shown + ", which a VM's share may not hold.");
  }
}

WorkspaceBuilder::Outcome WorkspaceBuilder::build(const ShareRoot& project, const ShareRoot& share, const RunID& run,
                                                  const VMID& vm) const {
  if (project.kind() != ShareRoot::Kind::project || share.kind() != ShareRoot::Kind::workspace)
    throw NimbarError(Code::invalidState, "The workspace needs a project root and a share folder.");
  project.verify();
  share.verify();
  const std::filesystem::path shareFolder = data.shareFolder(vm);
  const auto real = ShareRoot::realPath(shareFolder.string());
  if (!real || *real != share.path())
    throw NimbarError(Code::shareRefused, share.path() + " is not the share folder of " + vm.rawValue() + ".");
  {
    const auto held = share.descriptor();
    checkShareEntries(held->get(), share.path());
  }
  const UniqueFd runs = openPath(data.runs());
  const std::string runName = run.rawValue();
  const std::filesystem::path runFolder = data.runFolder(run);
  if (::mkdirat(runs.get(), runName.c_str(), 0700) != 0 && errno != EEXIST)
    throw DirOps::fail("Can't make", runFolder.string());
  const UniqueFd runFd(DirOps::openFolder(runs.get(), runName));
  if (!runFd) throw DirOps::fail("Can't open", runFolder.string());
  for (const char* name : {"baseline", "staging"}) {
    if (::mkdirat(runFd.get(), name, 0700) != 0) {
      if (errno == EEXIST)
        throw NimbarError(Code::conflict, runFolder.string() + "/" + name + " already exists.");
      throw DirOps::fail("Can't make", name);
    }
  }
  try {
    return buildInside(project, share, runFd.get());
  } catch (...) {
    for (const char* name : {"staging", "baseline"}) {
      try {
        DirOps::removeTree(runFd.get(), name);
      } catch (const NimbarError&) {
        // The build's own error is what the caller needs; a leftover folder is removed with the run.
      }
    }
    throw;
  }
}

WorkspaceBuilder::Outcome WorkspaceBuilder::buildInside(const ShareRoot& project, const ShareRoot& share,
                                                        int runFd) const {
  const UniqueFd baseline(DirOps::openFolder(runFd, "baseline"));
  if (!baseline) throw DirOps::fail("Can't open", "baseline");
  const UniqueFd staging(DirOps::openFolder(runFd, "staging"));
  if (!staging) throw DirOps::fail("Can't open", "staging");
  Outcome outcome;
  {
    // A shared owner: the project's descriptor stays open for this copy even if the root is closed.
    const auto source = project.descriptor();
    if (!source) throw Refusal{"was closed before it was verified"}.error(project.path());
    outcome.baseline = walk.run(source->get(), baseline.get());
  }
  outcome.trackedExcluded = TrackedExcluded::list(baseline.get(), exclusions);
  outcome.workspace = walk.run(baseline.get(), staging.get());
  outcome.excluded = exclusions.apply(staging.get());
  outcome.git = GitCleanup().run(staging.get());
  const auto target = share.verify();
  checkShareEntries(target->get(), share.path());
  if (const int error = moveExclusively(runFd, "staging", target->get(), "workspace")) {
    if (error == EEXIST) throw NimbarError(Code::conflict, share.path() + "/workspace already exists.");
    throw DirOps::fail("Can't move the workspace into", share.path(), error);
  }
  // Later comparisons of the run start from its baseline: it must survive a crash.
  if (::syncfs(runFd) != 0) throw DirOps::fail("Can't write", "baseline");
  return outcome;
}

std::filesystem::path WorkspaceBuilder::finish(const RunID& run, const VMID& vm) const {
  const std::filesystem::path shareFolder = data.shareFolder(vm);
  const UniqueFd share = openPath(shareFolder);
  const std::filesystem::path runFolder = data.runFolder(run);
  const UniqueFd runFd = openPath(runFolder);
  struct stat st {};
  if (::fstatat(share.get(), "workspace", &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw DirOps::fail("Can't find the workspace in", shareFolder.string());
  if (!S_ISDIR(st.st_mode)) {
    throw NimbarError(Code::shareRefused,
                      shareFolder.string() + "/workspace is not a folder any more, so it was not moved.");
  }
  if (const int error = moveExclusively(share.get(), "workspace", runFd.get(), "workspace")) {
    if (error == EEXIST) throw NimbarError(Code::conflict, runFolder.string() + "/workspace already exists.");
    throw DirOps::fail("Can't move the workspace out of", shareFolder.string(), error);
  }
  // The move is the run's result; both folders' entries must survive a crash.
  if (io::fsyncRetrying(share.get()) != 0 || io::fsyncRetrying(runFd.get()) != 0)
    throw DirOps::fail("Can't write", runFolder.string() + "/workspace");
  return data.workspace(run);
}

void WorkspaceBuilder::probeProjectFolder(const std::string& path, FolderSystem& system) {
  try {
    FolderAccess::probe(path, system);
  } catch (const NimbarError&) {
    throw;
  } catch (const std::exception& e) {
    throw NimbarError(Code::internal, "Can't read " + path + ": " + e.what() + ".");
  }
}

void WorkspaceBuilder::probeProjectFolder(const std::string& path) {
  RealFolderSystem system;
  probeProjectFolder(path, system);
}

}  // namespace nimbar::daemon

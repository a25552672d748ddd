#include "daemon/nimbard/workspace/volume_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "daemon/nimbard/workspace/dir_ops.h"
#include "kit/foundation/byte_count_text.h"
#include "kit/guest/guest_protocol.h"
#include "kit/io/atomic_file.h"
#include "kit/io/unique_fd.h"

namespace nimbar::daemon {
namespace {

using Code = NimbarError::Code;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

bool contains(const std::vector<FileIdentity>& chain, const FileIdentity& id) {
  return std::find(chain.begin(), chain.end(), id) != chain.end();
}

bool isClean(const std::string& path) {
  if (path.empty() || path.front() != '/' || path == "/" || path.back() == '/') return false;
  if (static_cast<std::int64_t>(path.size()) > GuestLimits::pathBytes) return false;
  for (const char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view piece(path.data() + start, end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    start = end + 1;
  }
  return true;
}

void closeAll(const VolumeBuilder::Roots& roots) {
  for (const auto& root : roots) root->close();
}

}  // namespace

const std::vector<std::string>& VolumeBuilder::credentialFolders() {
  // The seven of the original list, then the second bundled agent's sign-in, the GitHub CLI's
  // token, the Linux secret store's keyrings and pass's store.
  static const std::vector<std::string> names = {".ssh",  ".aws",           ".gnupg",     ".kube",
                                                 ".config/gcloud", ".docker", ".claude",    ".codex",
                                                 ".config/gh",     ".local/share/keyrings", ".password-store"};
  return names;
}

VolumeBuilder::VolumeBuilder(storage::DataFolder dataFolder, ForbiddenFolders forbiddenFolders,
                             std::vector<std::string> exclude, CloneWalk::Mode mode, std::int64_t maxEntries,
                             std::int64_t copyBudget, std::int64_t limit, std::string home, std::uint64_t minimumFree,
                             FreeBytes free)
    : data(std::move(dataFolder)),
      forbidden(std::move(forbiddenFolders)),
      walk(std::vector<std::string>{".git"}, maxEntries, kInt64Max, mode),
      exclusions([&] {
        exclude.push_back(".git");
        return std::move(exclude);
      }()),
      scanLimit(limit),
      guestHome(std::move(home)),
      maxCopyBytes(copyBudget),
      minimumFreeBytes(minimumFree),
      freeBytes(std::move(free)) {}

NimbarError VolumeBuilder::refused(const std::string& path, const std::string& why) {
  return NimbarError(Code::shareRefused,
                     "The further folder " + path + " (run.filesystem.volumes) can't be shared: " + why + ".");
}

std::string VolumeBuilder::reason(const NimbarError& error, const std::string& path) {
  std::string text = error.message();
  if (text.rfind(path + " ", 0) == 0) text.erase(0, path.size() + 1);
  const std::size_t cut = text.find(", which a VM can't share");
  if (cut != std::string::npos) text.resize(cut);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return "it " + text;
}

void VolumeBuilder::checkText(const std::string& path, const std::string& projectMountPath,
                              const std::vector<std::string>& earlier, const std::string& home) {
  if (!isClean(path)) throw refused(path, "it is not a clean absolute path");
  if (auto refusal = ConfigureRun::mountPathRefusal(path, home)) throw refused(path, "its path in the VM " + *refusal);
  if (path == projectMountPath) throw refused(path, "it is the project folder");
  if (ConfigureRun::overlaps(path, projectMountPath)) {
    throw refused(path, path.rfind(projectMountPath + "/", 0) == 0 ? "it lies inside the project folder"
                                                                  : "it holds the project folder");
  }
  for (const std::string& before : earlier)
    if (ConfigureRun::overlaps(path, before)) throw refused(path, "it overlaps the further folder " + before);
}

std::vector<FileIdentity> VolumeBuilder::checked(std::vector<FileIdentity> chain, const std::string& path,
                                                 std::optional<FileIdentity> slash) {
  if (!slash || chain.empty() || chain.back() != *slash)
    throw refused(path, "its place on the disk can't be checked up to the root folder");
  return chain;
}

std::vector<FileIdentity> VolumeBuilder::checkedChain(int fd, const std::string& path) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw refused(path, "it can't be checked (no descriptor)");
  std::optional<FileIdentity> slash;
  if (auto root = FileIdentity::chain(std::string("/")); root && !root->empty()) slash = root->front();
  return checked(FileIdentity::chain(copy), path, slash);
}

void VolumeBuilder::checkCredentials(const std::string& path, const FileIdentity& identity,
                                     const std::vector<FileIdentity>& chain) const {
  for (const std::string& name : credentialFolders()) {
    const std::string signIn = forbidden.homeFolder + "/" + name;
    const std::string why = "it holds sign-in data (~/" + name + ") and is not shared with a VM";
    if (ConfigureRun::overlaps(path, signIn)) throw refused(path, why);
    struct stat st {};
    if (::stat(signIn.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      throw refused(path, "it can't be checked against ~/" + name);
    }
    const FileIdentity id(st);
    if (id == identity || contains(chain, id)) throw refused(path, why);
    const auto parent = FileIdentity::chain(signIn.substr(0, signIn.rfind('/')));
    if (!parent) throw refused(path, "it can't be checked against ~/" + name);
    if (contains(*parent, identity)) throw refused(path, why);
  }
}

VolumeBuilder::Roots VolumeBuilder::open(const std::vector<std::string>& paths, const ShareRoot& project,
                                         const std::string& projectMountPath) const {
  if (static_cast<std::int64_t>(paths.size()) > ConfigureRun::maxVolumes) {
    throw NimbarError(Code::shareRefused, "run.filesystem.volumes names " + std::to_string(paths.size()) +
                                              " folders; at most " + std::to_string(ConfigureRun::maxVolumes) +
                                              " are allowed.");
  }
  const auto projectFd = project.descriptor();
  if (!projectFd) throw Refusal{"was closed before it was verified"}.error(project.path());
  const std::vector<FileIdentity> projectChain = checkedChain(projectFd->get(), project.path());
  const FileIdentity projectId(project.device(), project.inode());
  Roots roots;
  std::vector<std::vector<FileIdentity>> chains;
  try {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string& path = paths[i];
      checkText(path, projectMountPath, std::vector<std::string>(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(i)),
                guestHome);
      std::shared_ptr<ShareRoot> root;
      try {
        root = ShareRoot::open(path, forbidden, ShareRoot::Kind::project, scanLimit);
      } catch (const NimbarError& e) {
        throw refused(path, reason(e, path));
      }
      roots.push_back(root);
      if (root->path() != path) {
        throw refused(path, "it is reached through a symbolic link (it resolves to " + root->path() +
                                "); give the folder's own path");
      }
      const FileIdentity id(root->device(), root->inode());
      const auto fd = root->descriptor();
      std::vector<FileIdentity> chain = checkedChain(fd->get(), path);
      checkCredentials(path, id, chain);
      if (id == projectId) throw refused(path, "it is the project folder");
      if (contains(chain, projectId)) throw refused(path, "it lies inside the project folder");
      if (contains(projectChain, id)) throw refused(path, "it holds the project folder");
      for (std::size_t k = 0; k < chains.size(); ++k) {
        const FileIdentity earlierId(roots[k]->device(), roots[k]->inode());
        if (contains(chain, earlierId) || contains(chains[k], id))
          throw refused(path, "it overlaps the further folder " + roots[k]->path());
      }
      chains.push_back(std::move(chain));
    }
  } catch (...) {
    closeAll(roots);
    throw;
  }
  return roots;
}

std::optional<std::uint64_t> VolumeBuilder::freeBytesOf(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return std::nullopt;
  std::uint64_t bytes;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize), &bytes))
    return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

std::string VolumeBuilder::size(std::int64_t bytes) { return fileSizeText(bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes)); }

void VolumeBuilder::checkFree(const std::string& path, int runFd, std::int64_t adding) const {
  const auto free = freeBytes(runFd);
  if (!free) throw refused(path, "the free space of the disk of Nimbar's data folder can't be read");
  std::uint64_t needed;
  if (__builtin_add_overflow(minimumFreeBytes, static_cast<std::uint64_t>(std::max<std::int64_t>(adding, 0)), &needed))
    needed = std::numeric_limits<std::uint64_t>::max();
  if (*free >= needed) return;
  const auto clamp = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, kInt64Max)); };
  throw NimbarError(Code::capacity, "The further folder " + path + " (run.filesystem.volumes) can't be shared: it needs " +
                                        size(clamp(needed)) + " free on the disk of Nimbar's data folder, and only " +
                                        size(clamp(*free)) + " is free.");
}

std::vector<RunVolume> VolumeBuilder::build(const std::vector<std::string>& paths, const ShareRoot& project,
                                            const std::string& projectMountPath, const ShareRoot& share,
                                            const RunID& run, std::int64_t copiedBytes) const {
  if (paths.empty()) return {};
  if (share.kind() != ShareRoot::Kind::workspace) throw NimbarError(Code::invalidState, "The further folders need a share folder.");
  const Roots roots = open(paths, project, projectMountPath);
  try {
    const UniqueFd runs(::open(data.runs().c_str(), DirOps::dirFlags));
    if (!runs) throw DirOps::fail("Can't open", data.runs().string());
    const std::string runFolder = data.runFolder(run).string();
    if (::mkdirat(runs.get(), run.rawValue().c_str(), 0700) != 0 && errno != EEXIST)
      throw DirOps::fail("Can't make", runFolder);
    const UniqueFd runFd(DirOps::openFolder(runs.get(), run.rawValue()));
    if (!runFd) throw DirOps::fail("Can't open", runFolder);
    const std::string staging(stagingName);
    if (::mkdirat(runFd.get(), staging.c_str(), 0700) != 0) {
      if (errno == EEXIST) throw NimbarError(Code::conflict, runFolder + "/" + staging + " already exists.");
      throw DirOps::fail("Can't make", staging);
    }
    try {
      buildInside(roots, share, runFd.get(), copiedBytes);
    } catch (...) {
      try {
        DirOps::removeTree(runFd.get(), staging);
      } catch (const NimbarError&) {
        // The build's own error is what the caller needs.
      }
      throw;
    }
  } catch (...) {
    closeAll(roots);
    throw;
  }
  closeAll(roots);
  std::vector<RunVolume> volumes;
  for (std::size_t i = 0; i < paths.size(); ++i)
    volumes.push_back(RunVolume{ConfigureRun::volumeSubpath(static_cast<std::int64_t>(i)), paths[i]});
  return volumes;
}

void VolumeBuilder::buildInside(const Roots& roots, const ShareRoot& share, int runFd, std::int64_t copiedBytes) const {
  const std::string staging(stagingName);
  const UniqueFd stagingFd(DirOps::openFolder(runFd, staging));
  if (!stagingFd) throw DirOps::fail("Can't open", staging);
  std::int64_t total = std::max<std::int64_t>(copiedBytes, 0);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const ShareRoot& root = *roots[i];
    const std::string n = std::to_string(i + 1);
    if (::mkdirat(stagingFd.get(), n.c_str(), 0700) != 0) throw DirOps::fail("Can't make", n);
    const UniqueFd numbered(DirOps::openFolder(stagingFd.get(), n));
    if (!numbered) throw DirOps::fail("Can't open", n);
    std::shared_ptr<const UniqueFd> source;
    try {
      source = root.verify();
    } catch (const NimbarError& e) {
      throw refused(root.path(), reason(e, root.path()));
    }
    checkFree(root.path(), runFd, 0);
    const std::int64_t remaining = std::max<std::int64_t>(maxCopyBytes - std::min(total, maxCopyBytes), 0);
    CloneWalk folderWalk = walk;
    folderWalk.beforeCopy = [&, remaining](std::int64_t needed) {
      if (remaining < needed) {
        throw refused(root.path(), "this disk can't clone it, so it would be copied (" + size(needed) +
                                       "), and the copies of the project and the further folders together may not pass " +
                                       size(maxCopyBytes) + "; " + size(remaining) + " is left");
      }
      checkFree(root.path(), runFd, needed);
    };
    const CloneWalk::Report report = folderWalk.run(source->get(), numbered.get());
    if (report.copied && __builtin_add_overflow(total, report.bytes, &total)) total = kInt64Max;
    (void)exclusions.apply(numbered.get());
  }
  const auto target = share.verify();
  const std::string volumes(ConfigureRun::volumesFolder);
  if (::renameat2(runFd, staging.c_str(), target->get(), volumes.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) throw NimbarError(Code::conflict, share.path() + "/volumes already exists.");
    throw DirOps::fail("Can't move the further folders into", share.path());
  }
  // The copies are the run's: both folders' entries must survive a crash.
  if (io::fsyncRetrying(target->get()) != 0 || io::fsyncRetrying(runFd) != 0)
    throw DirOps::fail("Can't write", share.path() + "/volumes");
}

}  // namespace nimbar::daemon

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "guest/linux/internal/run/folder_names.h"
#include "guest/linux/internal/run/host.h"
#include "guest/linux/internal/run/system_files.h"
#include "kit/guest/configure_run.h"

namespace nimbar::guest::run {
namespace {

using result::Error;
using result::errnoError;
using result::Result;
using result::Status;

// The path below "/" that openBeneath takes: cleaned, without the leading "/".
std::string belowRoot(const std::string& path) {
  std::string rel;
  for (auto part : ConfigureRun::cleanComponents(path)) {
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return rel;
}

Status mountCall(const std::string& source, const std::string& target, const char* fstype, unsigned long flags,
                 const char* data) {
  if (::mount(source.c_str(), target.c_str(), fstype, flags, data) != 0) return errnoError(errno);
  return {};
}

}  // namespace

std::string MountFlags::String() const {
  if (NoSuid && NoDev) return "nosuid,nodev";
  if (NoSuid) return "nosuid";
  if (NoDev) return "nodev";
  return "";
}

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Made below "/" one folder at a time without following links (always 0755, as every caller asks).
Status osHost::MkdirAll(const std::string& path, mode_t) { return MakeMountPoint(path); }

Status osHost::Mount(const std::string& source, const std::string& target, const std::string& fstype, MountFlags flags,
                     const std::string& data) {
  unsigned long f = 0;
  if (flags.NoSuid) f |= MS_NOSUID;
  if (flags.NoDev) f |= MS_NODEV;
  return mountCall(source, target, fstype.c_str(), f, data.empty() ? nullptr : data.c_str());
}

Status osHost::Bind(const std::string& source, const std::string& target) {
  return mountCall(source, target, nullptr, MS_BIND, nullptr);
}

Result<bool> osHost::IsDir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return result::systemError("stat " + path, errno);
  }
  return S_ISDIR(st.st_mode);
}

Result<std::vector<DirEntry>> osHost::ReadDir(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return result::systemError("open " + path, errno);
  auto names = folderNames(fdPath(dir.get()));
  if (!names) return names.error();
  std::sort(names->begin(), names->end());
  std::vector<DirEntry> out;
  for (auto& name : *names) {
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return result::systemError("stat " + path + "/" + name, errno);
    }
    out.push_back(DirEntry{std::move(name), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)});
  }
  return out;
}

Status osHost::MkdirOwned(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  int rc;
  do rc = ::mkdir(path.c_str(), mode);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EEXIST) return result::systemError("mkdir " + path, errno);
  do rc = ::lchown(path.c_str(), uid, gid);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return result::systemError("lchown " + path, errno);
  return {};
}

// The bind is made detached, made read-only and only then attached, so a writable bind is never
// visible; a remount through the target's path could not reach a bind that sits on a held folder.
Status osHost::BindReadOnly(const std::string& source, const std::string& target) {
  UniqueFd tree(::open_tree(AT_FDCWD, source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
  if (!tree) return errnoError(errno);
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
  if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) != 0)
    return Error::context("make it read-only", errnoError(errno));
  if (::move_mount(tree.get(), "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_SYMLINKS) != 0) return errnoError(errno);
  return {};
}

Status osHost::MakeMountPoint(const std::string& path) {
  std::string rel = belowRoot(path);
  if (rel.empty()) return {};
  auto fd = openBeneath("/", rel, true, true);
  if (!fd) return fd.error();
  return {};
}

Status osHost::Unmount(const std::string& target) {
  if (::umount2(target.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) return errnoError(errno);
  return {};
}

Status osHost::BindLocal(const std::string& root, const std::string& rel, bool create, const std::string& local,
                         uid_t uid, gid_t gid) {
  auto target = openBeneath(root, rel, create, false);
  if (!target) return target.error();
  if (Status s = MkdirOwned(local, 0755, uid, gid); !s) return Error::context("make " + local, s.error());
  UniqueFd source(::open(local.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) return Error::context("make " + local, errnoError(errno));
  return Bind(fdPath(source.get()), fdPath(target->get()));
}

}  // namespace nimbar::guest::run

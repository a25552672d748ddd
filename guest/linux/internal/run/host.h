// The mounts and folders a run's set-up needs of the system, behind narrow interfaces so that the
// set-up can be tried against a fake: the share mount, binds, folder listings, and the two
// optional capabilities (read-only binds of further folders, VM-local folders over the workspace).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "guest/linux/internal/result/error.h"

namespace nimbar::guest::run {

struct MountFlags {
  bool NoSuid = false;
  bool NoDev = false;
  // "nosuid", "nodev" or both joined by ","; empty when neither is set.
  std::string String() const;
  bool operator==(const MountFlags&) const = default;
};
inline constexpr MountFlags ShareFlags{true, true};

struct DirEntry {
  std::string Name;
  bool Dir = false;   // a folder itself; a link to a folder is not
  bool Link = false;
};

class VolumeBinder;
class LocalBinder;

// Targets handed to Mount, Bind and BindReadOnly are usually "/proc/self/fd/N" of a folder the
// caller opened without following links, so the mount lands on exactly the folder that was checked.
class Host {
 public:
  virtual ~Host() = default;
  virtual result::Status MkdirAll(const std::string& path, mode_t mode) = 0;
  // `data` holds the file system's own options ("" for none).
  virtual result::Status Mount(const std::string& source, const std::string& target, const std::string& fstype,
                               MountFlags flags, const std::string& data) = 0;
  virtual result::Status Bind(const std::string& source, const std::string& target) = 0;
  virtual result::Result<bool> IsDir(const std::string& path) = 0;
  // Sorted by name.
  virtual result::Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  virtual result::Status MkdirOwned(const std::string& path, mode_t mode, uid_t uid, gid_t gid) = 0;
  // The optional capabilities; null when this host lacks one.
  virtual VolumeBinder* volumeBinder() { return nullptr; }
  virtual LocalBinder* localBinder() { return nullptr; }
};

class VolumeBinder {
 public:
  virtual ~VolumeBinder() = default;
  // A bind remounted read-only, nosuid and nodev; a failed remount leaves nothing mounted.
  virtual result::Status BindReadOnly(const std::string& source, const std::string& target) = 0;
  virtual result::Status MakeMountPoint(const std::string& path) = 0;
  // A lazy detach that never follows a link at the target.
  virtual result::Status Unmount(const std::string& target) = 0;
};

class LocalBinder {
 public:
  virtual ~LocalBinder() = default;
  // Binds the folder `local` (made 0755 for uid:gid) over `rel` below `root`, opened without
  // following links (made when missing and `create` is set).
  virtual result::Status BindLocal(const std::string& root, const std::string& rel, bool create, const std::string& local,
                                  uid_t uid, gid_t gid) = 0;
};

// The live host: real mounts. Paths are the guest's own (the program's root is "/").
class osHost final : public Host, public VolumeBinder, public LocalBinder {
 public:
  result::Status MkdirAll(const std::string& path, mode_t mode) override;
  result::Status Mount(const std::string& source, const std::string& target, const std::string& fstype,
                       MountFlags flags, const std::string& data) override;
  result::Status Bind(const std::string& source, const std::string& target) override;
  result::Result<bool> IsDir(const std::string& path) override;
  result::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  result::Status MkdirOwned(const std::string& path, mode_t mode, uid_t uid, gid_t gid) override;
  VolumeBinder* volumeBinder() override { return this; }
  LocalBinder* localBinder() override { return this; }

  result::Status BindReadOnly(const std::string& source, const std::string& target) override;
  result::Status MakeMountPoint(const std::string& path) override;
  result::Status Unmount(const std::string& target) override;

  result::Status BindLocal(const std::string& root, const std::string& rel, bool create, const std::string& local,
                           uid_t uid, gid_t gid) override;
};

// "/proc/self/fd/<fd>": the path of an open descriptor, which mount(2) resolves to that very folder.
std::string fdPath(int fd);

}  // namespace nimbar::guest::run

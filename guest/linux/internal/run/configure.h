// A run's file system inside the guest: the host's share mounted at /mnt/share, the workspace
// bound onto the run's mount path, further folders bound read-only and VM-local folders bound over
// chosen folders of the workspace. Every mount point is opened below the root without following a
// link and every mount targets that held folder.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/run/host.h"

namespace nimbar {
struct ConfigureRun;
}
namespace nimbar::guest::run {

using LogFunc = std::function<void(const std::string&)>;

inline constexpr std::string_view ShareMountPoint = "/mnt/share";
inline constexpr std::string_view VMLocalRoot = "/var/lib/nimbar/local";
inline constexpr int VMLocalDepth = 3;

struct localTarget {
  std::string rel;
  bool create = false;
  bool operator==(const localTarget&) const = default;
};

// Lays out the run's folders below `root` (the guest's "/"); stops at the first failure.
result::Status configure(const std::string& root, Host& h, const ConfigureRun& m, const LogFunc& log);

// Refuses a mount path that is the root folder or overlaps the home or a folder the VM keeps.
result::Status checkMountPath(std::string_view path, std::string_view home);
// True when `p` is `root` or lies below it (both cleaned).
bool within(std::string_view p, std::string_view root);
// The lexically cleaned form of an absolute path ("/" for the root).
std::string cleanPath(std::string_view path);
// `path` below `root`: root "/" leaves it as it is.
std::string underRoot(const std::string& root, std::string_view path);

// Mounts the share tagged `tag` on `target`: virtiofs, else 9p over virtio.
result::Status mountShare(Host& h, const std::string& tag, const std::string& target);
// The share's top level may hold only the folders workspace, inbox and volumes.
result::Status checkShare(Host& h, const std::string& share);

result::Status bindVolumes(const std::string& root, Host& h, const ConfigureRun& m);
result::Result<std::vector<localTarget>> planVMLocal(Host& h, const std::string& workspace,
                                                     const std::vector<std::string>& folders);

}  // namespace nimbar::guest::run

// Folders of this Linux host that a project may never share with a VM as its own folder: the
// operating system's folders, and the folders under which removable and network volumes are
// mounted. Kept here once so the configuration checks and the workspace's share step refuse the
// same folders.
#pragma once

#include <array>
#include <string_view>

namespace nimbar::platform {

// Checked in this order; the first that holds a path names it. "/var", "/run", "/tmp", "/opt",
// "/srv" and "/home" hold user data and are not system folders.
inline constexpr std::array<std::string_view, 12> kSystemFolders{
    "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/boot", "/dev", "/proc", "/sys"};

// Folders whose direct children are mounted volumes.
inline constexpr std::array<std::string_view, 3> kVolumeFolders{"/media", "/run/media", "/mnt"};

// Volume folders that first hold one folder per user (udisks mounts at /media/<user>/<label>),
// so a volume's root lies two levels down.
inline constexpr std::array<std::string_view, 2> kPerUserVolumeFolders{"/media", "/run/media"};

}  // namespace nimbar::platform

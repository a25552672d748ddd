// File-system work on VM disks and image folders: clone, grow, digest, seal, unseal, delete.
//
// Every call blocks on the host file system and fails only with NimbarError, naming the item by
// its last path component. Folders may hold what a guest wrote through the share, so nothing here
// follows a symbolic link: entries are opened relative to their folder with O_NOFOLLOW, only
// regular files and folders have their modes changed, and deletion stays on one file system.
// A user daemon cannot set the immutable flag; sealing is read-only modes alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "kit/io/file_clone.h"

namespace nimbar::daemon {

struct DiskOps {
  static constexpr std::int64_t hashChunkBytes = 4194304;

  // Makes `to` (which must not exist) a clone of the plain file `from`, mode 0600.
  static void clone(const std::filesystem::path& from, const std::filesystem::path& to,
                    io::FileCloneOps& ops = io::systemFileCloneOps());
  // Extends the file to `newSize` bytes without writing data; never shrinks it.
  static void grow(const std::filesystem::path& file, std::uint64_t newSize);
  // SHA-256 of the file's bytes, 64 lowercase hexadecimal characters.
  static std::string sha256Hex(const std::filesystem::path& file);
  // Folder 0555 and each plain file in it 0444; refuses a folder that holds anything else.
  static void seal(const std::filesystem::path& folder);
  // Folder 0700 and the plain files directly in it 0600.
  static void unseal(const std::filesystem::path& folder);
  // Deletes the folder and everything below it; a missing folder is no error.
  static void deleteFolder(const std::filesystem::path& folder);
};

}  // namespace nimbar::daemon

// The folders that must never reach a VM, and the identity of folders. Every comparison is on
// (device, inode) read from open descriptors, walking from a folder to its parents through "..",
// never on path texts, so links, ".." parts and letter case cannot lead around a refusal.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  FileIdentity() = default;
  FileIdentity(dev_t d, ino_t i) : device(d), inode(i) {}
  explicit FileIdentity(const struct stat& st) : device(st.st_dev), inode(st.st_ino) {}
  bool operator==(const FileIdentity&) const = default;

  // The identities from the folder `fd` up to "/" (the folder first, "/" once, last), at most 4096.
  // Takes ownership of `fd` and closes it; empty when its status can't be read.
  static std::vector<FileIdentity> chain(int fd);
  // The chain of the folder at `path` (links on the way followed); nothing when it can't be opened.
  static std::optional<std::vector<FileIdentity>> chain(const std::string& path);
};

enum class ShareKind : std::uint8_t {
  project,    // a folder of the user's: a project or a further folder
  workspace,  // a folder the daemon made inside the data folder, such as a VM's share folder
};

struct ForbiddenFolders {
  std::string homeFolder;
  std::string configRoot;
  std::string dataFolder;
  std::vector<std::string> systemFolders = defaultSystemFolders();
  std::vector<std::string> volumeFolders = defaultVolumeFolders();
  bool operator==(const ForbiddenFolders&) const = default;

  // platform/host's lists: the operating system's folders and the folders of mounted volumes.
  static std::vector<std::string> defaultSystemFolders();
  static std::vector<std::string> defaultVolumeFolders();
};

// Why a folder is refused: the words that follow its path ("is the home folder").
struct Refusal {
  std::string problem;
  // shareRefused: "<path> <problem>, which a VM can't share. Use the project's own folder, ..."
  NimbarError error(std::string_view path) const;
};

// The forbidden folders resolved to identities, afresh for each check.
class ResolvedFolders {
 public:
  explicit ResolvedFolders(const ForbiddenFolders& folders);

  // Refuses (throws Refusal) the folder held as `fd` (which stays the caller's) for `kind`.
  void check(int fd, ShareKind kind) const;
  // The name of a forbidden folder with this identity ("the home folder"), or nothing.
  std::optional<std::string> label(const FileIdentity& identity) const;

 private:
  static std::optional<FileIdentity> first(const std::optional<std::vector<FileIdentity>>& chain);

  std::optional<std::vector<FileIdentity>> home_;
  std::optional<std::vector<FileIdentity>> config_;
  std::optional<std::vector<FileIdentity>> data_;
  std::vector<std::pair<std::string, FileIdentity>> system_;
  std::optional<FileIdentity> slash_;
  std::vector<std::pair<std::string, FileIdentity>> volumes_;
};

}  // namespace nimbar::daemon

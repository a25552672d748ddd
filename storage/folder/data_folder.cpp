#include "storage/folder/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "kit/foundation/nimbar_error.h"
#include "kit/foundation/path_parts.h"
#include "kit/io/atomic_file.h"
#include "kit/io/unique_fd.h"

namespace nimbar::storage {
namespace {

using Code = NimbarError::Code;

// "." and ".." resolved by text, and no trailing "/" (folder paths appear in messages bare).
std::filesystem::path normalized(const std::string& text) { return standardizedPath(text); }

std::string joined(const std::filesystem::path& home, std::string_view rest) {
  std::string out = home.string();
  out.push_back('/');
  out.append(rest);
  return out;
}

// The folder itself, opened without following a link at its last component. Everything done to
// the folder after the check goes through this descriptor, so a link swapped in later is never
// followed.
UniqueFd openFolder(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

[[noreturn]] void fail(Code code, std::string message) { throw NimbarError(code, std::move(message)); }

}  // namespace

std::filesystem::path DataFolder::resolveRoot(const std::filesystem::path& home,
                                              std::optional<std::string_view> storageRoot,
                                              std::optional<std::string_view> xdgDataHome) {
  if (!storageRoot || storageRoot->empty()) {
    if (xdgDataHome && xdgDataHome->starts_with('/')) return normalized(joined(std::string(*xdgDataHome), defaultFolderName));
    return normalized(joined(home, ".local/share/") + std::string(defaultFolderName));
  }
  std::string text(*storageRoot);
  if (text == "~") {
    text = home.string();
  } else if (text.starts_with("~/")) {
    text = joined(home, std::string_view(text).substr(2));
  }
  if (!text.starts_with('/')) text = joined(home, text);
  return normalized(text);
}

DataFolder DataFolder::open(const std::filesystem::path& home, std::optional<std::string_view> storageRoot,
                            std::optional<std::string_view> xdgDataHome) {
  DataFolder folder(resolveRoot(home, storageRoot, xdgDataHome));
  ensureDirectory(folder.root(), 0700, "The data folder");
  for (std::string_view name : subfolderNames)
    ensureDirectory(folder.root() / name, 0700, "The folder " + std::string(name));
  return folder;
}

void DataFolder::ensureDirectory(const std::filesystem::path& path, mode_t mode, std::string_view label) {
  const std::string shown = std::string(label) + " at " + path.string();
  UniqueFd folder = openFolder(path);
  if (!folder) {
    const int error = errno;
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (error == ELOOP || (exists && S_ISLNK(st.st_mode))) fail(Code::invalidState, shown + " is a symbolic link. Nimbar refuses it.");
    if (exists && !S_ISDIR(st.st_mode)) fail(Code::invalidState, shown + " exists and is not a folder.");
    if (!exists) {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec)
        fail(Code::internal, std::string(label) + " could not be created at " + path.string() + ": " + ec.message());
      if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        fail(Code::internal, std::string(label) + " could not be created at " + path.string() + ": " + std::strerror(errno));
    }
    folder = openFolder(path);
    if (!folder) fail(Code::invalidState, shown + " is not a plain folder.");
  }
  // mkdir's mode is cut by the umask, and an existing folder may be wider: set it exactly.
  if (::fchmod(folder.get(), mode) != 0)
    fail(Code::internal, shown + " could not be set to its mode: " + std::strerror(errno));
}

std::optional<DataFolder> DataFolder::openReadOnly(const std::filesystem::path& root) {
  const std::string shown = "The data folder at " + root.string();
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(Code::internal, shown + " could not be read: " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return DataFolder(root);
  if (S_ISLNK(st.st_mode)) fail(Code::invalidState, shown + " is a symbolic link. Nimbar refuses it.");
  fail(Code::invalidState, shown + " exists and is not a folder.");
}

void DataFolder::cacheTagExclusion(const std::filesystem::path& folder) {
  // The standard tag that backup and archiving tools (tar --exclude-caches, borg, restic) skip.
  static constexpr std::string_view kTag =
      "Signature: 8a477f597d28d172789f06886806bc55\n"
      "# This file is a cache directory tag created by Nimbar.\n"
      "# For information about cache directory tags, see https://bford.info/cachedir/\n";
  const auto refuse = [&](const std::string& reason) {
    fail(Code::internal, "CACHEDIR.TAG could not be written to " + folder.string() + " to exclude it from backups: " + reason);
  };
  UniqueFd dir = openFolder(folder);
  if (!dir) refuse(std::strerror(errno));
  try {
    io::writeFileAtomically(dir.get(), "CACHEDIR.TAG", kTag, 0644);
  } catch (const NimbarError& error) {
    refuse(error.message());
  }
}

void DataFolder::excludeFromBackups(const ExclusionOperation& exclude) const {
  for (std::string_view name : backupExcludedNames) exclude(root_ / name);
}

std::filesystem::path DataFolder::vmFolder(const VMID& id) const {
  if (!id.number()) fail(Code::invalidState, "\"" + id.rawValue() + "\" is not a VM id.");
  return vms() / id.rawValue();
}

}  // namespace nimbar::storage

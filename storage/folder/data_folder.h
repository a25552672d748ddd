// The data folder: the daemon's home on disk for everything that is not a settings file (the
// database, blobs, logs, downloads, VM images, VM and run folders). `DataFolder` names its root and
// derives every path below it; opening it makes the root and its fixed subfolders as plain
// folders only the owner may enter, and refuses a symbolic link or a file in their place.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "kit/foundation/identifiers.h"

namespace nimbar::storage {

class DataFolder {
 public:
  // The folders that opening makes, parents before children.
  static constexpr std::array<std::string_view, 9> subfolderNames = {
      "blobs", "logs", "downloads", "images", "images/base", "images/project", "images/.building", "vms", "runs"};
  // The folders that hold large, re-creatable data, which backups may skip.
  static constexpr std::array<std::string_view, 3> backupExcludedNames = {"vms", "images", "downloads"};
  // The name of the folder below the XDG data folder (or ~/.local/share) that is the default root.
  static constexpr std::string_view defaultFolderName = "nimbar-preview";

  // An operation that excludes one folder from backups; it throws NimbarError on failure.
  using ExclusionOperation = std::function<void(const std::filesystem::path& folder)>;

  // The root for a home folder, the configured storage root and the value of XDG_DATA_HOME (the
  // caller reads the variable; this stays pure). An absent or empty storage root gives
  // `$XDG_DATA_HOME/nimbar-preview` when that value is an absolute path, else
  // `<home>/.local/share/nimbar-preview`. Otherwise "~" and "~/..." expand to the home folder and
  // a relative text is taken below the home folder. "." and ".." are resolved by text; links are
  // not followed here.
  static std::filesystem::path resolveRoot(const std::filesystem::path& home,
                                           std::optional<std::string_view> storageRoot,
                                           std::optional<std::string_view> xdgDataHome);

  // Resolves the root and makes it and every subfolder with mode 0700. The first failure ends
  // the opening; folders made before it stay.
  static DataFolder open(const std::filesystem::path& home, std::optional<std::string_view> storageRoot,
                         std::optional<std::string_view> xdgDataHome);

  // Makes sure a plain folder with exactly `mode` is at `path` (narrowing wider permissions of an
  // existing one). `label` begins every message ("The data folder", "The folder logs").
  static void ensureDirectory(const std::filesystem::path& path, mode_t mode, std::string_view label);

  // A DataFolder for an existing root, making nothing; nothing when no file is there.
  static std::optional<DataFolder> openReadOnly(const std::filesystem::path& root);

  // The default exclusion: writes the standard CACHEDIR.TAG file into the folder, atomically.
  static void cacheTagExclusion(const std::filesystem::path& folder);

  // Applies `exclude` to vms, images and downloads in that order; the first failure ends the walk.
  // Opening does not call it.
  void excludeFromBackups(const ExclusionOperation& exclude = cacheTagExclusion) const;

  explicit DataFolder(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path blobs() const { return root_ / "blobs"; }
  std::filesystem::path logs() const { return root_ / "logs"; }
  std::filesystem::path downloads() const { return root_ / "downloads"; }
  std::filesystem::path images() const { return root_ / "images"; }
  std::filesystem::path baseImages() const { return images() / "base"; }
  std::filesystem::path projectImages() const { return images() / "project"; }
  std::filesystem::path buildingImages() const { return images() / ".building"; }
  std::filesystem::path customImages() const { return images() / "custom"; }
  std::filesystem::path vms() const { return root_ / "vms"; }
  std::filesystem::path runs() const { return root_ / "runs"; }

  std::filesystem::path runFolder(const RunID& id) const { return runs() / id.rawValue(); }
  std::filesystem::path baseline(const RunID& id) const { return runFolder(id) / "baseline"; }
  std::filesystem::path staging(const RunID& id) const { return runFolder(id) / "staging"; }
  std::filesystem::path workspace(const RunID& id) const { return runFolder(id) / "workspace"; }

  std::filesystem::path baseImageFolder(const BaseImageID& id) const { return baseImages() / id.rawValue(); }
  std::filesystem::path projectImageFolder(const ImageID& id) const { return projectImages() / id.rawValue(); }
  std::filesystem::path customImageFolder(const CustomImageID& id) const { return customImages() / id.rawValue(); }
  std::filesystem::path buildFolder(const BuildID& id) const { return buildingImages() / id.rawValue(); }

  // These three throw invalidState ("\"run_x\" is not a VM id.") for an id without a VM number.
  std::filesystem::path vmFolder(const VMID& id) const;
  std::filesystem::path shareFolder(const VMID& id) const { return vmFolder(id) / "share"; }
  std::filesystem::path shareWorkspace(const VMID& id) const { return shareFolder(id) / "workspace"; }

  bool operator==(const DataFolder&) const = default;

 private:
  std::filesystem::path root_;
};

}  // namespace nimbar::storage

// Where the settings files live and what a path means inside that layout: the root, the Global
// file, one folder per project holding its "config.yaml", and the agents and bases folders whose
// files this version only recognises to refuse. Path operations are pure text; the two that
// look at the disk take a ConfigFileSystem.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/files/config_file_system.h"
#include "kit/config/config_kind.h"

namespace nimbar::config {

class ConfigRoot {
 public:
  static constexpr std::string_view folderName = ".nimbar-preview";
  static constexpr std::string_view fileName = "config.yaml";
  static constexpr std::string_view projectsFolderName = "projects";
  static constexpr std::string_view agentsFolderName = "agents";
  static constexpr std::string_view basesFolderName = "bases";
  static constexpr std::string_view kindFileExtension = ".yaml";
  static constexpr mode_t folderPermissions = 0700;

  struct PathProblem {
    std::string path;
    StoreItemKind kind = StoreItemKind::other;  // never missing
    bool isFile = false;
    bool operator==(const PathProblem&) const = default;
  };

  // `path` must be absolute (a caller's error otherwise: std::invalid_argument); trailing "/"
  // are trimmed, nothing else is normalised.
  explicit ConfigRoot(std::string_view path);
  static ConfigRoot inHome(std::string_view homeDirectory);

  const std::string& path() const noexcept { return path_; }
  std::string globalFilePath() const;
  std::string projectsFolderPath() const;
  std::string agentsFolderPath() const;
  std::string basesFolderPath() const;
  std::optional<std::string> projectFilePath(std::string_view id) const;
  std::optional<std::string> kindFolderPath(ConfigKind kind) const;
  std::optional<std::vector<std::string>> folders(std::string_view file) const;
  std::optional<std::string> projectID(std::string_view file) const;
  std::optional<ConfigKind> deferredKind(std::string_view file) const;

  // Not empty, not "." or "..", no "/" or NUL, and valid UTF-8 (names travel in findings).
  static bool isFolderName(std::string_view name);

  // The first item on the way to `file` that is not a plain folder, or the file itself when it
  // is not a regular file; links are reported, never followed.
  static std::optional<PathProblem> firstProblem(const std::string& file, const std::vector<std::string>& folders,
                                                 const ConfigFileSystem& fileSystem);

  // Creates the root and "projects" (0700) where missing and sets the root's bits to 0700.
  // Throws NimbarError invalidState for a link or a non-folder in their place.
  void ensureExists(const ConfigFileSystem& fileSystem) const;

  bool operator==(const ConfigRoot&) const = default;

 private:
  std::string path_;
};

}  // namespace nimbar::config

#include "config/files/config_root.h"

#include <stdexcept>

#include "kit/foundation/diagnostic.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/unicode/utf8.h"

namespace nimbar::config {
namespace {

std::string trimmed(std::string_view path) {
  while (path.size() >= 2 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string join(const std::string& folder, std::string_view name) {
  return folder == "/" ? folder + std::string(name) : folder + "/" + std::string(name);
}

}  // namespace

ConfigRoot::ConfigRoot(std::string_view path) {
  if (path.empty() || path.front() != '/') throw std::invalid_argument("a configuration root must be an absolute path");
  path_ = trimmed(path);
}

ConfigRoot ConfigRoot::inHome(std::string_view homeDirectory) {
  return ConfigRoot(join(trimmed(homeDirectory), folderName));
}

std::string ConfigRoot::globalFilePath() const { return join(path_, fileName); }
std::string ConfigRoot::projectsFolderPath() const { return join(path_, projectsFolderName); }
std::string ConfigRoot::agentsFolderPath() const { return join(path_, agentsFolderName); }
std::string ConfigRoot::basesFolderPath() const { return join(path_, basesFolderName); }

bool ConfigRoot::isFolderName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && unicode::isValidUTF8(name);
}

std::optional<std::string> ConfigRoot::projectFilePath(std::string_view id) const {
  if (!isFolderName(id)) return std::nullopt;
  return projectsFolderPath() + "/" + std::string(id) + "/" + std::string(fileName);
}

std::optional<std::string> ConfigRoot::kindFolderPath(ConfigKind kind) const {
  switch (kind) {
    case ConfigKind::agent: return agentsFolderPath();
    case ConfigKind::baseImage: return basesFolderPath();
    case ConfigKind::global:
    case ConfigKind::project: break;
  }
  return std::nullopt;
}

std::optional<std::string> ConfigRoot::projectID(std::string_view file) const {
  const std::string prefix = projectsFolderPath() + "/";
  const std::string suffix = "/" + std::string(fileName);
  if (file.size() <= prefix.size() + suffix.size() || !file.starts_with(prefix) || !file.ends_with(suffix))
    return std::nullopt;
  const std::string id(file.substr(prefix.size(), file.size() - prefix.size() - suffix.size()));
  const auto back = projectFilePath(id);
  if (!back || *back != file) return std::nullopt;
  return id;
}

std::optional<ConfigKind> ConfigRoot::deferredKind(std::string_view file) const {
  for (const auto kind : {ConfigKind::agent, ConfigKind::baseImage}) {
    const std::string prefix = *kindFolderPath(kind) + "/";
    if (!file.starts_with(prefix)) continue;
    const auto name = file.substr(prefix.size());
    if (isFolderName(name) && name.ends_with(kindFileExtension) && name.size() > kindFileExtension.size()) return kind;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> ConfigRoot::folders(std::string_view file) const {
  if (file == globalFilePath()) return std::vector<std::string>{path_};
  if (const auto id = projectID(file))
    return std::vector<std::string>{path_, projectsFolderPath(), projectsFolderPath() + "/" + *id};
  if (const auto kind = deferredKind(file)) return std::vector<std::string>{path_, *kindFolderPath(*kind)};
  return std::nullopt;
}

std::optional<ConfigRoot::PathProblem> ConfigRoot::firstProblem(const std::string& file,
                                                                const std::vector<std::string>& folders,
                                                                const ConfigFileSystem& fileSystem) {
  for (const auto& folder : folders) {
    const auto kind = fileSystem.linkKind(folder);
    if (kind != StoreItemKind::missing && kind != StoreItemKind::directory) return PathProblem{folder, kind, false};
  }
  const auto kind = fileSystem.linkKind(file);
  if (kind == StoreItemKind::missing || kind == StoreItemKind::file) return std::nullopt;
  return PathProblem{file, kind, true};
}

void ConfigRoot::ensureExists(const ConfigFileSystem& fileSystem) const {
  const auto home = currentHomeFolder();
  for (const auto& folder : {path_, projectsFolderPath()}) {
    switch (fileSystem.linkKind(folder)) {
      case StoreItemKind::missing:
        fileSystem.createDirectory(folder, folderPermissions);
        break;
      case StoreItemKind::directory:
        break;
      case StoreItemKind::symbolicLink:
        throw NimbarError(NimbarError::Code::invalidState,
                          Diagnostic::displayPath(folder, home) +
                              " is a symbolic link; Nimbar does not follow links in its settings folder.");
      case StoreItemKind::file:
      case StoreItemKind::other:
        throw NimbarError(NimbarError::Code::invalidState,
                          Diagnostic::displayPath(folder, home) + " exists but is not a folder; Nimbar keeps its settings there.");
    }
  }
  const auto bits = fileSystem.permissions(path_);
  if (!bits || (*bits & 0777) != folderPermissions) fileSystem.setPermissions(folderPermissions, path_);
}

}  // namespace nimbar::config

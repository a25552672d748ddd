#include "config/validation/meaning_paths.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/model/built_in_defaults.h"
#include "config/model/settings_folder.h"
#include "kit/unicode/unicode.h"
#include "platform/host/system_folders.h"

namespace nimbar::config {
namespace {

std::string nfc(std::string_view text) {
  auto n = unicode::toNFC(text);
  return n ? std::move(*n) : std::string(text);
}

// Containment on texts already in their comparison form.
bool insideRaw(std::string_view path, std::string_view folder) {
  if (path == folder || folder == "/") return true;
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

std::optional<std::string> parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (path == "/" || slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

const std::string kHint = "use the project's own folder, such as ~/Projects/web-app";

}  // namespace

std::optional<std::string> MeaningPaths::normalize(std::string_view path, std::string_view homeDirectory) {
  std::string text;
  if (path == "~") {
    text = std::string(homeDirectory);
  } else if (path.starts_with("~/")) {
    text = std::string(homeDirectory) + "/" + std::string(path.substr(2));
  } else {
    text = std::string(path);
  }
  if (!text.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> stack;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(part);
  }
  std::string out;
  for (auto part : stack) {
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

bool MeaningPaths::isInside(std::string_view path, std::string_view folder) {
  if (insideRaw(path, folder)) return true;
  return insideRaw(nfc(path), nfc(folder));
}

FileItemKind LocalMeaningFileSystem::itemKind(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) return FileItemKind::missing;
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return FileItemKind::missing;
  return S_ISDIR(st.st_mode) ? FileItemKind::directory : FileItemKind::other;
}

const std::optional<std::string>& LexicalShareBoundary::defaultStorageRoot() {
  static const std::optional<std::string> root = []() -> std::optional<std::string> {
    const ConfigNode tree = BuiltInDefaults::tree(0);
    const ConfigNode* node = tree.node(KeyPath::keys({"storage", "root"}));
    if (node == nullptr || node->stringValue() == nullptr) return std::nullopt;
    return *node->stringValue();
  }();
  return root;
}

LexicalShareBoundary::LexicalShareBoundary(std::string_view homeDirectory, std::optional<std::string> dataDirectory,
                                           std::optional<std::string> storageRoot, bool ignoresCase)
    : ignoresCase_(ignoresCase) {
  homeDirectory_ = MeaningPaths::normalize(homeDirectory, "/").value_or(std::string(homeDirectory));
  const std::string settings = dataDirectory.value_or("~/" + std::string(kSettingsFolderName));
  dataDirectory_ = MeaningPaths::normalize(settings, homeDirectory_)
                       .value_or(homeDirectory_ + "/" + std::string(kSettingsFolderName));
  const std::optional<std::string> storage = storageRoot ? storageRoot : defaultStorageRoot();
  if (storage) storageRoot_ = MeaningPaths::normalize(*storage, homeDirectory_);
}

std::string LexicalShareBoundary::key(std::string_view path) const {
  return ignoresCase_ ? nfc(unicode::foldCase(nfc(path))) : nfc(path);
}

std::optional<ShareBoundaryRefusal> LexicalShareBoundary::refusal(std::string_view rootText) const {
  auto refuse = [](std::string problem) { return ShareBoundaryRefusal{std::move(problem), kHint}; };
  if (rootText == "/") return refuse("is the root folder");
  const std::string root = key(rootText);
  const std::string home = key(homeDirectory_);
  const std::string settings = key(dataDirectory_);
  const std::string settingsName(kSettingsFolderDisplay);
  if (root == home) return refuse("is the home folder");
  if (insideRaw(root, settings)) return refuse("is inside " + settingsName);
  if (insideRaw(settings, root)) return refuse("contains " + settingsName);
  if (insideRaw(home, root)) return refuse("contains the home folder");
  if (storageRoot_) {
    const std::string storage = key(*storageRoot_);
    if (insideRaw(root, storage)) return refuse("is inside the data folder (storage.root)");
    if (insideRaw(storage, root)) return refuse("contains the data folder (storage.root)");
  }
  for (std::string_view volumes : platform::kVolumeFolders)
    if (root == key(volumes)) return refuse("is the folder of mounted volumes");
  const std::optional<std::string> parent = parentOf(root);
  if (parent) {
    for (std::string_view volumes : platform::kVolumeFolders)
      if (*parent == key(volumes)) return refuse("is the root of a volume");
    const std::optional<std::string> grandparent = parentOf(*parent);
    for (std::string_view volumes : platform::kPerUserVolumeFolders)
      if (grandparent && *grandparent == key(volumes)) return refuse("is the root of a volume");
  }
  for (std::string_view system : platform::kSystemFolders)
    if (insideRaw(root, key(system))) return refuse("is in the system folder " + std::string(system));
  return std::nullopt;
}

}  // namespace nimbar::config

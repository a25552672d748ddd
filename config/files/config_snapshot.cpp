#include "config/files/config_snapshot.h"

#include "config/files/config_loader.h"

namespace nimbar::config {

std::optional<ValidationPass> validationPass(std::int64_t raw) noexcept {
  if (raw < 1 || raw > 3) return std::nullopt;
  return static_cast<ValidationPass>(raw);
}

std::vector<std::string> RootNeighbours::projectPaths() const {
  std::vector<std::string> out;
  out.reserve(projects.size());
  for (const auto& p : projects) out.push_back(p.projectPath);
  return out;
}

std::vector<LoadedFile> ConfigSnapshot::files() const {
  std::vector<LoadedFile> out;
  out.reserve(1 + projects.size() + deferredKindFiles.size());
  out.push_back(global);
  out.insert(out.end(), projects.begin(), projects.end());
  out.insert(out.end(), deferredKindFiles.begin(), deferredKindFiles.end());
  return out;
}

std::optional<std::string> ConfigSnapshot::storageRoot() const {
  if (!global.document) return std::nullopt;
  const ConfigNode* node = global.document->node(KeyPath::keys({"storage", "root"}));
  if (!node || !node->stringValue()) return std::nullopt;
  return *node->stringValue();
}

RootNeighbours ConfigSnapshot::neighbours(std::string_view filePath) const {
  RootNeighbours out;
  for (const auto& file : projects) {
    if (file.path == filePath || !file.recordedProjectPath) continue;
    out.projects.push_back({file.path, *file.recordedProjectPath});
  }
  out.storageRoot = storageRoot();
  return out;
}

std::vector<Diagnostic> ConfigSnapshot::diagnostics() const {
  std::vector<Diagnostic> out;
  const auto add = [&](const LoadedFile& f) { out.insert(out.end(), f.diagnostics.begin(), f.diagnostics.end()); };
  add(global);
  for (const auto& f : projects) add(f);
  for (const auto& f : deferredKindFiles) add(f);
  return out;
}

bool ConfigSnapshot::isValid() const {
  if (global.isInvalid()) return false;
  for (const auto& f : projects)
    if (f.isInvalid()) return false;
  for (const auto& f : deferredKindFiles)
    if (f.isInvalid()) return false;
  return true;
}

const LoadedFile* ConfigSnapshot::project(std::string_view id) const {
  for (const auto& f : projects)
    if (f.projectID && *f.projectID == id) return &f;
  return nullptr;
}

std::string ConfigSnapshot::renderedDiagnostics() const { return ConfigLoader::render(diagnostics(), homeDirectory); }

}  // namespace nimbar::config

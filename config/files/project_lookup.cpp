#include "config/files/project_lookup.h"

#include <algorithm>

#include "config/validation/meaning_paths.h"

namespace nimbar::config::ProjectLookup {

std::optional<LoadedFile> find(std::string_view folder, const std::vector<LoadedFile>& candidates,
                               std::string_view homeDirectory) {
  const auto normalized = MeaningPaths::normalize(folder, homeDirectory);
  if (!normalized) return std::nullopt;
  std::vector<const LoadedFile*> sorted;
  sorted.reserve(candidates.size());
  for (const auto& c : candidates) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(), [](const LoadedFile* a, const LoadedFile* b) {
    return a->projectID.value_or("") < b->projectID.value_or("");
  });
  const LoadedFile* best = nullptr;
  std::size_t bestLength = 0;
  for (const LoadedFile* file : sorted) {
    if (!file->recordedProjectPath || !MeaningPaths::isInside(*normalized, *file->recordedProjectPath)) continue;
    const std::size_t length = file->recordedProjectPath->size();
    if (!best || length > bestLength) {
      best = file;
      bestLength = length;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<LoadedFile> find(std::string_view folder, const ConfigSnapshot& snapshot) {
  return find(folder, snapshot.projects, snapshot.homeDirectory);
}

}  // namespace nimbar::config::ProjectLookup

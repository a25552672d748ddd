#include "kit/image/custom_image_limits.h"

#include <algorithm>

#include "kit/vocab/image_session_limits.h"

namespace nimbar::CustomImageLimits {

namespace {
[[noreturn]] void refuse(std::string_view message) {
  throw NimbarError(NimbarError::Code::invalidState, std::string(message));
}
bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
bool longerThan(std::string_view s, std::int64_t bytes) { return s.size() > static_cast<std::size_t>(bytes); }
}  // namespace

void checkProjectRoot(std::string_view path) {
  if (!path.starts_with('/') || longerThan(path, projectRootBytes) || holdsNul(path)) refuse(projectRootMessage);
}

void checkAgentId(std::string_view agentId) {
  if (agentId.empty() || !(agentId.front() >= 'a' && agentId.front() <= 'z') || longerThan(agentId, agentIdBytes))
    refuse(agentIdMessage);
  const bool allowed = std::all_of(agentId.begin(), agentId.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!allowed) refuse(agentIdMessage);
}

void checkFound(const std::vector<std::string>& files, const std::optional<std::string>& fault) {
  namespace L = ImageSessionLimits;
  if (files.size() > static_cast<std::size_t>(L::foundFiles)) refuse(foundFilesMessage);
  for (const auto& file : files)
    if (!file.starts_with('/') || longerThan(file, L::foundFileBytes) || holdsNul(file)) refuse(foundFilesMessage);
  if (fault && longerThan(*fault, L::privilegeFaultBytes)) refuse(foundFilesMessage);
}

}  // namespace nimbar::CustomImageLimits

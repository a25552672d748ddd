#include "kit/memory/memory_limits.h"

#include <algorithm>

#include "kit/foundation/path_parts.h"
#include "kit/image/custom_image_limits.h"

namespace nimbar::MemoryLimits {

const NimbarError& notValid() {
  static const NimbarError error(NimbarError::Code::invalidState, "The memory request is not valid.");
  return error;
}

bool isNotebookFileName(std::string_view name) noexcept {
  if (name.size() < 4 || name.size() > 128) return false;
  if (!name.ends_with(".md") || name.starts_with('.')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool isMemoryPath(std::string_view path) noexcept {
  if (path.empty() || !fits(path.size(), maxPathBytes) || path.front() == '/') return false;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return hasOnlyNamedParts(path);
}

bool isMemberAgent(std::string_view agentId) {
  if (agentId == "*") return true;
  try {
    CustomImageLimits::checkAgentId(agentId);
    return true;
  } catch (const NimbarError&) {
    return false;  // the image records' message is not a memory caller's concern
  }
}

void checkProjectRoot(std::string_view path) {
  try {
    CustomImageLimits::checkProjectRoot(path);
  } catch (const NimbarError&) {
    throw notValid();
  }
}

bool checkNotes(const std::vector<std::string>& notes) noexcept {
  return fits(notes.size(), maxNotes) &&
         std::all_of(notes.begin(), notes.end(), [](const std::string& note) { return fits(note.size(), maxNoteBytes); });
}

}  // namespace nimbar::MemoryLimits

#include "kit/foundation/path_parts.h"

namespace nimbar {

bool isNamedPart(std::string_view part) noexcept { return !part.empty() && part != "." && part != ".."; }

bool hasOnlyNamedParts(std::string_view path) noexcept {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (!isNamedPart(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace nimbar

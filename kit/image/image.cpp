#include "kit/image/image.h"

#include <algorithm>

namespace nimbar {

void makeCurrent(std::span<Image> line, std::string_view id) {
  const auto target = std::find_if(line.begin(), line.end(), [&](const Image& i) { return i.id == id; });
  if (target == line.end()) return;
  for (auto& image : line) {
    if (image.current && image.id != id) {
      image.current = false;
      image.state = ImageState::superseded;
    }
  }
  target->current = true;
  target->state = ImageState::ready;
}

bool markDeleting(std::span<Image> line, std::string_view id) {
  const auto target = std::find_if(line.begin(), line.end(), [&](const Image& i) { return i.id == id; });
  if (target == line.end() || target->current) return false;
  target->state = ImageState::deleting;
  return true;
}

}  // namespace nimbar

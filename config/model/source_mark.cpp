#include "config/model/source_mark.h"

namespace nimbar::config {

const std::shared_ptr<const std::string>& SourceFile::nothing() {
  static const auto text = std::make_shared<const std::string>();
  return text;
}

std::string SourceMark::description() const {
  return file.str() + ":" + std::to_string(line) + ":" + std::to_string(column);
}

std::size_t SourceMark::hash() const noexcept {
  std::size_t h = std::hash<std::string>{}(file.str());
  const auto mix = [&](std::int64_t v) {
    h ^= std::hash<std::int64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  };
  mix(line);
  mix(column);
  return h;
}

}  // namespace nimbar::config

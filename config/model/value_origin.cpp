#include "config/model/value_origin.h"

namespace nimbar::config {

namespace {
void mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }
}  // namespace

std::size_t ValueOrigin::hash() const noexcept {
  std::size_t h = static_cast<std::size_t>(level);
  mix(h, mark.hash());
  mix(h, keyMark ? keyMark->hash() * 2 + 1 : 0);
  mix(h, profile ? static_cast<std::size_t>(*profile) * 2 + 1 : 0);
  return h;
}

EffectiveOrigins::EffectiveOrigins(std::vector<std::pair<KeyPath, KeyOrigin>> pairs) {
  paths_.reserve(pairs.size());
  records_.reserve(pairs.size());
  for (auto& [path, origin] : pairs) {
    if (records_.try_emplace(path, std::move(origin)).second) paths_.push_back(std::move(path));
  }
}

const KeyOrigin* EffectiveOrigins::operator[](const KeyPath& path) const {
  const auto it = records_.find(path);
  return it == records_.end() ? nullptr : &it->second;
}

const KeyOrigin* EffectiveOrigins::operator[](std::string_view text) const {
  const auto path = KeyPath::tryParse(text);
  return path ? (*this)[*path] : nullptr;
}

std::vector<std::pair<KeyPath, KeyOrigin>> EffectiveOrigins::all() const {
  std::vector<std::pair<KeyPath, KeyOrigin>> out;
  out.reserve(paths_.size());
  for (const auto& path : paths_) out.emplace_back(path, records_.at(path));
  return out;
}

bool EffectiveOrigins::operator==(const EffectiveOrigins& other) const {
  if (!(paths_ == other.paths_)) return false;
  for (const auto& path : paths_)
    if (!(records_.at(path) == other.records_.at(path))) return false;
  return true;
}

}  // namespace nimbar::config

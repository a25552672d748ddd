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
  index_.reserve(pairs.size());
  for (auto& [path, origin] : pairs) {
    if (find(path) != nullptr) continue;
    index_.emplace(path.hash(), paths_.size());
    paths_.push_back(std::move(path));
    records_.push_back(std::move(origin));
  }
}

const KeyOrigin* EffectiveOrigins::find(const KeyPath& path) const {
  const auto [first, last] = index_.equal_range(path.hash());
  for (auto it = first; it != last; ++it)
    if (paths_[it->second] == path) return &records_[it->second];
  return nullptr;
}

const KeyOrigin* EffectiveOrigins::operator[](const KeyPath& path) const { return find(path); }

const KeyOrigin* EffectiveOrigins::operator[](std::string_view text) const {
  const auto path = KeyPath::tryParse(text);
  return path ? find(*path) : nullptr;
}

std::vector<std::pair<KeyPath, KeyOrigin>> EffectiveOrigins::all() const {
  std::vector<std::pair<KeyPath, KeyOrigin>> out;
  out.reserve(paths_.size());
  for (std::size_t i = 0; i < paths_.size(); ++i) out.emplace_back(paths_[i], records_[i]);
  return out;
}

bool EffectiveOrigins::operator==(const EffectiveOrigins& other) const {
  return paths_ == other.paths_ && records_ == other.records_;
}

}  // namespace nimbar::config

#include "config/model/value_origin.h"

#include <algorithm>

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
  // A sorted list of (hash, arrival) finds paths without a node per entry; among paths that hash
  // alike, the first to arrive stays and later equal ones are dropped.
  index_.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) index_.emplace_back(pairs[i].first.hash(), i);
  std::sort(index_.begin(), index_.end());
  std::vector<bool> dropped(pairs.size(), false);
  bool anyDropped = false;
  for (std::size_t i = 1; i < index_.size(); ++i) {
    for (std::size_t j = i; j-- > 0 && index_[j].first == index_[i].first;) {
      if (!dropped[index_[j].second] && pairs[index_[j].second].first == pairs[index_[i].second].first) {
        dropped[index_[i].second] = true;
        anyDropped = true;
        break;
      }
    }
  }
  paths_.reserve(pairs.size());
  records_.reserve(pairs.size());
  std::vector<std::size_t> position(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (dropped[i]) continue;
    position[i] = paths_.size();
    paths_.push_back(std::move(pairs[i].first));
    records_.push_back(std::move(pairs[i].second));
  }
  if (anyDropped) std::erase_if(index_, [&](const auto& entry) { return dropped[entry.second]; });
  for (auto& entry : index_) entry.second = position[entry.second];
}

const KeyOrigin* EffectiveOrigins::find(const KeyPath& path) const {
  const auto hash = path.hash();
  auto it = std::lower_bound(index_.begin(), index_.end(), std::pair<std::size_t, std::size_t>(hash, 0));
  for (; it != index_.end() && it->first == hash; ++it)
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

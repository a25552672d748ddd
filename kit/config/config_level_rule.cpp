#include "kit/config/config_level_rule.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/config/config_key_table.h"

namespace nimbar {

struct ConfigLevelRule::Node {
  // Few children a node: a flat list searched in order is quicker than a tree of them.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> children;
  std::uint8_t levels = 0;  // bit per ConfigKeyInfo::Level

  const Node* child(std::string_view name) const {
    for (const auto& [key, node] : children)
      if (key == name) return node.get();
    return nullptr;
  }
  Node* childMaking(std::string_view name) {
    for (auto& [key, node] : children)
      if (key == name) return node.get();
    children.emplace_back(std::string(name), std::make_unique<Node>());
    return children.back().second.get();
  }
};

namespace {

using Node = ConfigLevelRule::Node;

using LevelSet = std::uint8_t;

LevelSet bit(ConfigKeyInfo::Level level) { return static_cast<LevelSet>(1u << static_cast<unsigned>(level)); }


template <class F>
void forEachSegment(std::string_view dotted, F&& f) {
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    const auto segment = dotted.substr(0, dot);
    if (!segment.empty()) f(segment);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
}

struct Match {
  std::size_t depth;
  LevelSet levels;
};

std::optional<Match> deepest(const Node& node, std::span<const std::string_view> rest) {
  std::optional<Match> best;
  if (node.levels != 0) best = Match{0, node.levels};
  if (rest.empty()) return best;
  const auto consider = [&](const Node* next) {
    if (next == nullptr) return;
    const auto found = deepest(*next, rest.subspan(1));
    if (!found) return;
    const Match m{found->depth + 1, found->levels};
    if (!best || m.depth > best->depth) best = m;
    else if (m.depth == best->depth) best->levels |= m.levels;
  };
  consider(node.child(rest.front()));
  if (rest.front() != "*") consider(node.child("*"));
  return best;
}

bool known(const Node& node, std::span<const std::string_view> rest) {
  if (rest.empty()) return true;
  if (const Node* next = node.child(rest.front()); next && known(*next, rest.subspan(1))) return true;
  if (rest.front() == "*") return false;
  const Node* any = node.child("*");
  return any && known(*any, rest.subspan(1));
}

std::vector<std::string_view> segmentsOf(const codec::CodingPath& path) {
  std::vector<std::string_view> segments;
  segments.reserve(path.size());
  for (const auto& item : path) {
    if (item.index) break;
    segments.push_back(item.key);
  }
  return segments;
}

std::vector<std::string_view> segmentsOf(std::string_view dotted) {
  std::vector<std::string_view> segments;
  forEachSegment(dotted, [&](std::string_view s) { segments.push_back(s); });
  return segments;
}

}  // namespace

ConfigLevelRule::ConfigLevelRule(std::span<const std::vector<ConfigKeyInfo>* const> tables)
    : root_(std::make_unique<Node>()) {
  for (const auto* table : tables) {
    for (const auto& row : *table) {
      Node* node = root_.get();
      forEachSegment(row.path, [&](std::string_view segment) { node = node->childMaking(segment); });
      for (const auto level : row.levels) node->levels |= bit(level);
    }
  }
}

ConfigLevelRule::~ConfigLevelRule() = default;
ConfigLevelRule::ConfigLevelRule(ConfigLevelRule&&) noexcept = default;
ConfigLevelRule& ConfigLevelRule::operator=(ConfigLevelRule&&) noexcept = default;

const ConfigLevelRule& ConfigLevelRule::shared() {
  static const ConfigLevelRule rule = [] {
    std::vector<const std::vector<ConfigKeyInfo>*> tables;
    for (const auto kind : enumCases<ConfigKind>()) tables.push_back(&ConfigKeyTable::keys(kind));
    return ConfigLevelRule(tables);
  }();
  return rule;
}

// The projectAgent level reaches the fold re-rooted under `run` and may set nothing else.
bool ConfigLevelRule::maySetKeys(ConfigLevel level, std::span<const std::string_view> segments) const {
  const auto levelLetter = keyTableLevel(level);
  if (!levelLetter) return true;
  if (level == ConfigLevel::projectAgent && (segments.empty() || segments.front() != "run")) return false;
  const auto match = deepest(*root_, segments);
  return match && (match->levels & bit(*levelLetter)) != 0;
}

std::optional<std::uint8_t> ConfigLevelRule::levelBits(std::span<const std::string_view> keys) const {
  const auto match = deepest(*root_, keys);
  if (!match) return std::nullopt;
  return match->levels;
}

bool ConfigLevelRule::isSectionKeys(ConfigLevel level, std::span<const std::string_view> segments) const {
  if (level == ConfigLevel::projectAgent && (segments.empty() || segments.front() != "run")) return false;
  return known(*root_, segments);
}

bool ConfigLevelRule::maySet(ConfigLevel level, const codec::CodingPath& path) const {
  return maySetKeys(level, segmentsOf(path));
}
bool ConfigLevelRule::maySet(ConfigLevel level, std::string_view dottedPath) const {
  return maySetKeys(level, segmentsOf(dottedPath));
}
bool ConfigLevelRule::isSection(ConfigLevel level, const codec::CodingPath& path) const {
  for (const auto& item : path)
    if (item.index) return false;
  return isSectionKeys(level, segmentsOf(path));
}
bool ConfigLevelRule::isSection(ConfigLevel level, std::string_view dottedPath) const {
  return isSectionKeys(level, segmentsOf(dottedPath));
}

}  // namespace nimbar

#include "config/model/precedence_fold.h"

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "config/model/built_in_defaults.h"
#include "config/model/built_in_lists.h"
#include "config/model/not_applicable.h"
#include "config/model/security_profile.h"
#include "kit/codec/enum_table.h"
#include "kit/config/config_kind.h"
#include "kit/config/config_level_rule.h"

namespace nimbar::config {

// ---------------------------------------------------------------------------------------------
// Constants and the level rules

const KeyPath& PrecedenceFold::allowKey() {
  static const KeyPath path = KeyPath::keys({"run", "network", "allow"});
  return path;
}
const KeyPath& PrecedenceFold::disableKey() {
  static const KeyPath path = KeyPath::keys({"run", "network", "disable"});
  return path;
}
const KeyPath& PrecedenceFold::denyKey() {
  static const KeyPath path = KeyPath::keys({"run", "network", "deny"});
  return path;
}
const KeyPath& PrecedenceFold::excludeKey() {
  static const KeyPath path = KeyPath::keys({"run", "security", "exclude"});
  return path;
}
const KeyPath& PrecedenceFold::profileKey() {
  static const KeyPath path = KeyPath::keys({"run", "profile"});
  return path;
}

const std::array<KeyPath, 8>& PrecedenceFold::unionLists() {
  static const std::array<KeyPath, 8> lists{allowKey(),
                                            denyKey(),
                                            KeyPath::keys({"run", "network", "tlsPassthrough"}),
                                            KeyPath::keys({"run", "network", "allowPrivate"}),
                                            KeyPath::keys({"run", "network", "blockAddresses"}),
                                            KeyPath::keys({"run", "changes", "protected"}),
                                            excludeKey(),
                                            disableKey()};
  return lists;
}

const std::vector<std::string>& PrecedenceFold::builtInExcludePatterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> out;
    for (const auto& e : BuiltInLists::excludes()) out.push_back(e.pattern);
    return out;
  }();
  return patterns;
}

const SourceMark& PrecedenceFold::builtInExcludeMark() {
  static const SourceMark mark(std::string(BuiltInDefaults::file), 0, 0);
  return mark;
}

namespace {

// The key texts of a path up to its first list position.
std::vector<std::string_view> keyNames(const KeyPath& path) {
  std::vector<std::string_view> keys;
  keys.reserve(path.size());
  for (const auto& c : path.components()) {
    if (c.isIndex()) break;
    keys.push_back(c.keyText());
  }
  return keys;
}

}  // namespace

bool PrecedenceFold::maySet(const KeyPath& path, ConfigLevel level) {
  return ConfigLevelRule::shared().maySetKeys(level, keyNames(path));
}

bool PrecedenceFold::isSection(const KeyPath& path, ConfigLevel level) {
  if (path.hasIndex()) return false;
  return ConfigLevelRule::shared().isSectionKeys(level, keyNames(path));
}

// ---------------------------------------------------------------------------------------------
// Level inputs of a document

std::vector<LevelInput> LevelInput::levels(const ConfigNode& documentRoot, ConfigKind kind,
                                           const std::optional<std::string>& agentID) {
  static const ConfigNode::Mapping kNoEntries;
  const auto* entries = documentRoot.entries() ? documentRoot.entries() : &kNoEntries;
  const auto pick = [&](auto&& take) {
    ConfigNode::Mapping out;
    for (const auto& e : *entries)
      if (take(e.key)) out.push_back(e);
    return ConfigNode::mapping(std::move(out), documentRoot.mark());
  };
  switch (kind) {
    case ConfigKind::agent: return {LevelInput{ConfigLevel::agent, pick([](const std::string& k) { return k == "run"; })}};
    case ConfigKind::baseImage: return {};
    case ConfigKind::global:
      return {LevelInput{ConfigLevel::global, pick([](const std::string& k) { return k != "schema" && k != "kind"; })}};
    case ConfigKind::project: {
      std::vector<LevelInput> out{LevelInput{ConfigLevel::project, pick([](const std::string& k) {
                                               return k == "run" || k == "auto" || k == "mcp" || k == "image";
                                             })}};
      if (!agentID) return out;
      const auto* agents = documentRoot["agents"];
      const auto* agent = agents ? agents->entry(*agentID) : nullptr;
      const auto* run = agent ? agent->value.entry("run") : nullptr;
      if (run) out.push_back(LevelInput{ConfigLevel::projectAgent, ConfigNode::mapping({*run}, agent->value.mark())});
      return out;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The folder: the working state of one fold

namespace {

struct MapSlot;

struct LeafSlot {
  ConfigNode node;
  ValueOrigin origin;
  std::vector<OverriddenValue> overridden;

  LeafSlot replacedBy(ConfigNode next, ValueOrigin nextOrigin) && {
    overridden.push_back(OverriddenValue{std::move(origin), std::move(node)});
    return LeafSlot{std::move(next), std::move(nextOrigin), std::move(overridden)};
  }
};

struct UnionElement {
  ConfigNode node;
  ValueOrigin origin;
  std::vector<OverriddenValue> overridden;
};

const std::string* idOf(const ConfigNode& node) {
  const auto* id = node["id"];
  return id ? id->stringValue() : nullptr;
}

struct UnionSlot {
  ValueOrigin origin;
  std::vector<UnionElement> elements;

  void add(const ConfigNode& node, const ValueOrigin& itemOrigin, bool byID) {
    if (byID) {
      if (const auto* id = idOf(node)) {
        for (auto& element : elements) {
          const auto* other = idOf(element.node);
          if (other == nullptr || !sameText(*other, *id)) continue;
          element.overridden.push_back(OverriddenValue{std::move(element.origin), std::move(element.node)});
          element.node = node;
          element.origin = itemOrigin;
          return;
        }
      }
    }
    for (const auto& element : elements)
      if (element.node.isEqualIgnoringMarks(node)) return;
    elements.push_back(UnionElement{node, itemOrigin, {}});
  }
};

// Values and lists live inline in their entries; a mapping is boxed, as it holds entries itself.
struct Slot {
  std::variant<std::unique_ptr<MapSlot>, LeafSlot, UnionSlot> v;
  Slot(MapSlot m);                        // NOLINT: a slot of any kind
  Slot(LeafSlot l) : v(std::move(l)) {}   // NOLINT
  Slot(UnionSlot u) : v(std::move(u)) {}  // NOLINT

  MapSlot* map() {
    auto* boxed = std::get_if<0>(&v);
    return boxed ? boxed->get() : nullptr;
  }
  LeafSlot* leaf() { return std::get_if<LeafSlot>(&v); }
  UnionSlot* list() { return std::get_if<UnionSlot>(&v); }
  const MapSlot* map() const {
    const auto* boxed = std::get_if<0>(&v);
    return boxed ? boxed->get() : nullptr;
  }
  const LeafSlot* leaf() const { return std::get_if<LeafSlot>(&v); }
  const UnionSlot* list() const { return std::get_if<UnionSlot>(&v); }
};

struct SlotEntry {
  std::string key;
  SourceMark keyMark;
  Slot slot;
};

struct MapSlot {
  ValueOrigin origin;
  std::vector<SlotEntry> entries;

  std::optional<std::size_t> indexOf(std::string_view key) const;
};

Slot::Slot(MapSlot m) : v(std::make_unique<MapSlot>(std::move(m))) {}

std::optional<std::size_t> MapSlot::indexOf(std::string_view key) const {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (sameText(entries[i].key, key)) return i;
  return std::nullopt;
}

template <class T>
Slot slotOf(T value) {
  return Slot(std::move(value));
}

using Keys = std::span<const std::string_view>;

std::string levelReason(ConfigLevel level) {
  return "the " + std::string(enumText(level)) + " level may not set this key (spec 13.4)";
}

const std::string kTypeHint(RefusedValue::typeHint);

bool sameKeys(Keys keys, const KeyPath& path) {
  if (keys.size() != path.size()) return false;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (!sameText(keys[i], path.components()[i].keyText())) return false;
  return true;
}

// The union lists by their second and third keys (all stand under `run`), as `unionLists` has them.
bool isUnionList(Keys keys) {
  if (keys.size() != 3 || !sameText(keys[0], "run")) return false;
  static constexpr std::string_view kNetwork[] = {"allow", "deny", "tlsPassthrough", "allowPrivate", "blockAddresses", "disable"};
  if (sameText(keys[1], "network")) {
    for (const auto name : kNetwork)
      if (sameText(keys[2], name)) return true;
    return false;
  }
  if (sameText(keys[1], "changes")) return sameText(keys[2], "protected");
  if (sameText(keys[1], "security")) return sameText(keys[2], "exclude");
  return false;
}

bool maySetKeys(Keys keys, ConfigLevel level) { return ConfigLevelRule::shared().maySetKeys(level, keys); }
bool isSectionKeys(Keys keys, ConfigLevel level) { return ConfigLevelRule::shared().isSectionKeys(level, keys); }

// Sets a value at the keys, making missing mappings; false, with nothing changed, when a value or
// list stands on the way or a mapping or list at the end.
bool setLeaf(MapSlot& map, Keys keys, const ConfigNode& node, const SourceMark& keyMark, const ValueOrigin& origin) {
  if (keys.empty()) return false;
  const auto index = map.indexOf(keys.front());
  if (keys.size() == 1) {
    if (!index) {
      map.entries.push_back(SlotEntry{std::string(keys.front()), keyMark, slotOf(LeafSlot{node, origin, {}})});
      return true;
    }
    auto& entry = map.entries[*index];
    auto* leaf = entry.slot.leaf();
    if (leaf == nullptr) return false;
    auto replaced = std::move(*leaf).replacedBy(node, origin);
    entry = SlotEntry{std::string(keys.front()), keyMark, slotOf(std::move(replaced))};
    return true;
  }
  if (!index) {
    MapSlot fresh{origin, {}};
    if (!setLeaf(fresh, keys.subspan(1), node, keyMark, origin)) return false;
    map.entries.push_back(SlotEntry{std::string(keys.front()), keyMark, slotOf(std::move(fresh))});
    return true;
  }
  auto* inner = map.entries[*index].slot.map();
  return inner != nullptr && setLeaf(*inner, keys.subspan(1), node, keyMark, origin);
}

// Finds or makes the union list at the keys and runs `action` on it. Without an origin nothing
// is made: a missing list or mapping on the way is a success with nothing done.
template <class Action>
bool withUnion(MapSlot& map, Keys keys, const std::optional<ValueOrigin>& origin, Action&& action) {
  if (keys.empty()) return false;
  const auto index = map.indexOf(keys.front());
  const auto keyMark = [&] { return origin->keyMark ? *origin->keyMark : origin->mark; };
  if (keys.size() == 1) {
    if (!index) {
      if (!origin) return true;
      UnionSlot list{*origin, {}};
      action(list);
      map.entries.push_back(SlotEntry{std::string(keys.front()), keyMark(), slotOf(std::move(list))});
      return true;
    }
    auto* list = map.entries[*index].slot.list();
    if (list == nullptr) return false;
    action(*list);
    return true;
  }
  if (!index) {
    if (!origin) return true;
    MapSlot fresh{*origin, {}};
    if (!withUnion(fresh, keys.subspan(1), origin, action)) return false;
    map.entries.push_back(SlotEntry{std::string(keys.front()), keyMark(), slotOf(std::move(fresh))});
    return true;
  }
  auto* inner = map.entries[*index].slot.map();
  return inner != nullptr && withUnion(*inner, keys.subspan(1), origin, action);
}

const Slot* slotAt(const MapSlot& map, Keys keys) {
  if (keys.empty()) return nullptr;
  const auto index = map.indexOf(keys.front());
  if (!index) return nullptr;
  const Slot* slot = &map.entries[*index].slot;
  if (keys.size() == 1) return slot;
  const auto* inner = slot->map();
  return inner ? slotAt(*inner, keys.subspan(1)) : nullptr;
}

class Folder {
 public:
  explicit Folder(MapSlot root) : root_(std::move(root)) {}

  void seedExcludes(const std::vector<std::string>& patterns) {
    const auto& mark = PrecedenceFold::builtInExcludeMark();
    const ValueOrigin listOrigin{ConfigLevel::default_, mark, mark, std::nullopt};
    const ValueOrigin patternOrigin{ConfigLevel::default_, mark, std::nullopt, std::nullopt};
    const auto keys = keyNames(PrecedenceFold::excludeKey());
    const bool done = withUnion(root_, keys, listOrigin, [&](UnionSlot& list) {
      for (const auto& p : patterns) list.add(ConfigNode::string(p, mark), patternOrigin, false);
    });
    if (!done)
      refused_.emplace_back(ConfigLevel::default_, PrecedenceFold::excludeKey(), mark, "a value cannot become a union list",
                            kTypeHint);
  }

  void apply(const LevelInput& input) {
    const auto* entries = input.tree.entries();
    if (entries == nullptr) {
      refused_.emplace_back(input.level, KeyPath(), input.tree.mark(), "a level must be a mapping", kTypeHint);
      return;
    }
    expandProfile(input);
    std::vector<std::string_view> keys;
    keys.reserve(8);
    merge(*entries, root_, keys, input.level);
  }

  std::pair<std::vector<DroppedAllowRule>, std::vector<IgnoredDisable>> applyDisable(const std::set<std::string>& agentRuleIDs) {
    std::vector<DroppedAllowRule> dropped;
    std::vector<IgnoredDisable> ignored;
    const auto* disableSlot = slotAt(root_, keyNames(PrecedenceFold::disableKey()));
    const auto* disables = disableSlot ? disableSlot->list() : nullptr;
    if (disables == nullptr) return {};
    std::map<std::string, ValueOrigin> disabled;
    for (const auto& element : disables->elements) {
      const auto* text = element.node.stringValue();
      if (text == nullptr) continue;
      if (agentRuleIDs.count(*text)) ignored.push_back(IgnoredDisable{*text, element.origin});
      else disabled.try_emplace(*text, element.origin);
    }
    if (disabled.empty()) return {std::move(dropped), std::move(ignored)};
    withUnion(root_, keyNames(PrecedenceFold::allowKey()), std::nullopt, [&](UnionSlot& allow) {
      std::vector<UnionElement> kept;
      for (auto& element : allow.elements) {
        const auto* id = idOf(element.node);
        const auto it = id ? disabled.find(*id) : disabled.end();
        if (it == disabled.end()) {
          kept.push_back(std::move(element));
          continue;
        }
        dropped.push_back(DroppedAllowRule{*id, element.node, element.origin, it->second});
      }
      allow.elements = std::move(kept);
    });
    return {std::move(dropped), std::move(ignored)};
  }

  MapSlot& root() { return root_; }
  std::vector<RefusedValue>& refused() { return refused_; }

 private:
  void refuse(ConfigLevel level, KeyPath path, const SourceMark& mark, std::string reason,
              std::optional<std::string> hint = std::nullopt) {
    refused_.emplace_back(level, std::move(path), mark, std::move(reason), std::move(hint));
  }

  // `keys` is the path of `target`, extended and restored around each entry; a KeyPath is made
  // only for a refusal.
  void merge(const ConfigNode::Mapping& entries, MapSlot& target, std::vector<std::string_view>& keys, ConfigLevel level) {
    for (const auto& e : entries) {
      keys.push_back(e.key);
      mergeEntry(e, target, keys, level);
      keys.pop_back();
    }
  }

  void mergeEntry(const ConfigNode::Entry& e, MapSlot& target, std::vector<std::string_view>& keys, ConfigLevel level) {
    const auto child = [&] { return KeyPath::keys(std::span<const std::string_view>(keys)); };
    const auto index = target.indexOf(e.key);
    if (isUnionList(keys)) {
      mergeUnion(target, index, e, keys, level);
      return;
    }
    Slot* existing = index ? &target.entries[*index].slot : nullptr;
    const auto origin = [&] { return ValueOrigin{level, e.value.mark(), e.keyMark, std::nullopt}; };
    const auto* map = e.value.entries();
    if (map && !map->empty()) {
      if (existing == nullptr) {
        MapSlot fresh{origin(), {}};
        fresh.entries.reserve(map->size());
        merge(*map, fresh, keys, level);
        if (!fresh.entries.empty()) target.entries.push_back(SlotEntry{e.key, e.keyMark, slotOf(std::move(fresh))});
      } else if (auto* inner = existing->map()) {
        merge(*map, *inner, keys, level);
      } else if (existing->leaf() && existing->leaf()->node.isNull()) {
        MapSlot fresh{origin(), {}};
        fresh.entries.reserve(map->size());
        merge(*map, fresh, keys, level);
        target.entries[*index].slot = slotOf(std::move(fresh));
      } else {
        refuse(level, child(), e.value.mark(), "a value cannot become a mapping", kTypeHint);
      }
      return;
    }
    const bool emptyMapping = map != nullptr;
    if (!maySetKeys(keys, level) && !(emptyMapping && isSectionKeys(keys, level))) {
      refuse(level, child(), e.value.mark(), levelReason(level));
      return;
    }
    if (emptyMapping) {
      if (existing == nullptr) {
        target.entries.push_back(SlotEntry{e.key, e.keyMark, slotOf(MapSlot{origin(), {}})});
      } else if (existing->map()) {
        // an empty mapping over a mapping changes nothing
      } else if (existing->leaf() && existing->leaf()->node.isNull()) {
        target.entries[*index] = SlotEntry{e.key, e.keyMark, slotOf(MapSlot{origin(), {}})};
      } else {
        refuse(level, child(), e.value.mark(), "a value cannot become a mapping", kTypeHint);
      }
      return;
    }
    if (existing == nullptr) {
      target.entries.push_back(SlotEntry{e.key, e.keyMark, slotOf(LeafSlot{e.value, origin(), {}})});
    } else if (auto* leaf = existing->leaf()) {
      auto replaced = std::move(*leaf).replacedBy(e.value, origin());
      target.entries[*index] = SlotEntry{e.key, e.keyMark, slotOf(std::move(replaced))};
    } else {
      refuse(level, child(), e.value.mark(), "a mapping cannot become a value", kTypeHint);
    }
  }

  void mergeUnion(MapSlot& parent, std::optional<std::size_t> index, const ConfigNode::Entry& entry, Keys keys, ConfigLevel level) {
    const auto path = [&] { return KeyPath::keys(keys); };
    if (!maySetKeys(keys, level)) {
      refuse(level, path(), entry.value.mark(), levelReason(level));
      return;
    }
    const auto* items = entry.value.sequence();
    if (items == nullptr) {
      refuse(level, path(), entry.value.mark(), "a union list takes a list; nothing is removed", kTypeHint);
      return;
    }
    UnionSlot list;
    if (index) {
      auto* existing = parent.entries[*index].slot.list();
      if (existing == nullptr) {
        refuse(level, path(), entry.value.mark(), "a value cannot become a union list", kTypeHint);
        return;
      }
      list = std::move(*existing);
    }
    list.origin = ValueOrigin{level, entry.value.mark(), entry.keyMark, std::nullopt};
    const bool byID = sameKeys(keys, PrecedenceFold::allowKey());
    for (const auto& item : *items) list.add(item, ValueOrigin{level, item.mark(), std::nullopt, std::nullopt}, byID);
    SlotEntry written{entry.key, entry.keyMark, slotOf(std::move(list))};
    if (index) parent.entries[*index] = std::move(written);
    else parent.entries.push_back(std::move(written));
  }

  void expandProfile(const LevelInput& input) {
    const auto located = input.tree.locate(PrecedenceFold::profileKey());
    if (!located) return;
    if (!PrecedenceFold::maySet(PrecedenceFold::profileKey(), input.level)) return;
    const auto* text = located->node.stringValue();
    if (text == nullptr) return;
    const auto& valueMark = located->valueMark();
    const auto profile = enumFrom<SecurityProfile>(*text);
    if (!profile) {
      std::string names;
      for (const auto p : enumCases<SecurityProfile>()) {
        if (!names.empty()) names += ", ";
        names += enumText(p);
      }
      refuse(input.level, PrecedenceFold::profileKey(), valueMark, "\"" + *text + "\" is not a profile, so it sets no dimension",
             "use one of the profiles of spec 7.3: " + names);
      return;
    }
    const ValueOrigin origin{input.level, valueMark, located->keyMark, *profile};
    const SourceMark& keyMark = located->keyMark ? *located->keyMark : valueMark;
    for (const auto& [path, value] : expansion(*profile)) {
      if (!setLeaf(root_, keyNames(path), ConfigNode::string(value, valueMark), keyMark, origin))
        refuse(input.level, path, valueMark, "a mapping cannot become a value", kTypeHint);
    }
  }

  MapSlot root_;
  std::vector<RefusedValue> refused_;
};

// ---------------------------------------------------------------------------------------------
// The result tree and the origin records

// The folder is dropped after the fold, so its nodes and origins move into the results.
ConfigNode takeNode(Slot& slot);

ConfigNode takeNode(MapSlot& map) {
  ConfigNode::Mapping entries;
  entries.reserve(map.entries.size());
  for (auto& e : map.entries) entries.emplace_back(e.key, e.keyMark, takeNode(e.slot));
  return ConfigNode::mapping(std::move(entries), map.origin.mark);
}

ConfigNode takeNode(Slot& slot) {
  if (auto* map = slot.map()) return takeNode(*map);
  if (auto* leaf = slot.leaf()) return std::move(leaf->node);
  auto& list = *slot.list();
  ConfigNode::Sequence items;
  items.reserve(list.elements.size());
  for (auto& element : list.elements) items.push_back(std::move(element.node));
  return ConfigNode::sequence(std::move(items), list.origin.mark);
}

void collect(MapSlot& map, const KeyPath& path, const ConfigNode& tree, std::vector<std::pair<KeyPath, KeyOrigin>>& out) {
  if (map.entries.empty() && !path.isRoot()) out.emplace_back(path, KeyOrigin{std::move(map.origin), {}, std::nullopt});
  for (auto& e : map.entries) {
    KeyPath child = path.appendingKey(e.key);
    if (auto* inner = e.slot.map()) {
      collect(*inner, child, tree, out);
    } else if (auto* leaf = e.slot.leaf()) {
      auto na = NotApplicableRules::mark(child, tree);
      out.emplace_back(std::move(child), KeyOrigin{std::move(leaf->origin), std::move(leaf->overridden), std::move(na)});
    } else {
      auto& list = *e.slot.list();
      auto na = NotApplicableRules::mark(child, tree);
      out.emplace_back(child, KeyOrigin{std::move(list.origin), {}, std::move(na)});
      for (std::size_t i = 0; i < list.elements.size(); ++i)
        out.emplace_back(child.appendingIndex(static_cast<std::int64_t>(i)),
                         KeyOrigin{std::move(list.elements[i].origin), std::move(list.elements[i].overridden), std::nullopt});
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The fold

FoldResult PrecedenceFold::fold(std::vector<LevelInput> inputs, const std::set<std::string>& agentRuleIDs) {
  return fold(std::move(inputs), agentRuleIDs, builtInExcludePatterns());
}

FoldResult PrecedenceFold::fold(std::vector<LevelInput> inputs, const std::set<std::string>& agentRuleIDs,
                                const std::vector<std::string>& builtInExcludes) {
  std::stable_sort(inputs.begin(), inputs.end(), [](const LevelInput& a, const LevelInput& b) { return a.level < b.level; });
  const SourceMark rootMark = inputs.empty() ? builtInExcludeMark() : inputs.front().tree.mark();
  Folder folder(MapSlot{ValueOrigin{ConfigLevel::default_, rootMark, std::nullopt, std::nullopt}, {}});
  bool seeded = false;
  for (const auto& input : inputs) {
    if (!seeded && input.level > ConfigLevel::default_) {
      folder.seedExcludes(builtInExcludes);
      seeded = true;
    }
    folder.apply(input);
  }
  if (!seeded) folder.seedExcludes(builtInExcludes);
  auto [dropped, ignored] = folder.applyDisable(agentRuleIDs);

  FoldResult result;
  result.tree = takeNode(folder.root());
  std::vector<std::pair<KeyPath, KeyOrigin>> records;
  records.reserve(256);
  collect(folder.root(), KeyPath(), result.tree, records);
  result.origins = EffectiveOrigins(std::move(records));
  result.droppedAllowRules = std::move(dropped);
  result.ignoredDisables = std::move(ignored);
  result.refused = std::move(folder.refused());
  return result;
}

}  // namespace nimbar::config

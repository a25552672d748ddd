#include "config/model/effective_config.h"

#include <cmath>
#include <unordered_map>
#include <utility>

#include "config/model/precedence_fold.h"
#include "kit/codec/coding_error.h"
#include "kit/config/config_global.h"
#include "kit/config/config_image.h"
#include "kit/config/config_rule.h"
#include "kit/foundation/canonical_json.h"
#include "kit/foundation/content_hash.h"
#include "kit/foundation/json_value.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::config {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

[[noreturn]] void noExactNumber(std::int64_t value, const SourceMark& mark) {
  throw NimbarError(NimbarError::Code::internal, "The integer " + std::to_string(value) + " at " + mark.description() +
                                                     " has no exact JSON number (RFC 8785 uses doubles).");
}

JSONValue originMembers(const ValueOrigin& origin) {
  JSONValue::Object members;
  members.emplace("level", JSONValue(std::string(enumText(origin.level))));
  members.emplace("file", JSONValue(origin.mark.file));
  members.emplace("line", JSONValue(origin.mark.line));
  members.emplace("column", JSONValue(origin.mark.column));
  if (origin.keyMark) {
    members.emplace("keyFile", JSONValue(origin.keyMark->file));
    members.emplace("keyLine", JSONValue(origin.keyMark->line));
    members.emplace("keyColumn", JSONValue(origin.keyMark->column));
  }
  if (origin.profile) members.emplace("profile", JSONValue(std::string(enumText(*origin.profile))));
  return JSONValue(std::move(members));
}

// Reads one typed model from canonical JSON; a decoding failure becomes the type-mismatch error at
// the deepest node of `tree` along the failing path.
template <class T>
std::shared_ptr<const T> decode(const std::string& json, const ConfigNode& tree, const KeyPath& base) {
  try {
    return std::make_shared<const T>(decodeJSON<T>(json));
  } catch (const codec::DecodeError& failure) {
    KeyPath path = base;
    for (const auto& item : failure.path())
      path = item.index ? path.appendingIndex(static_cast<std::int64_t>(*item.index)) : path.appendingKey(item.key);
    const auto nearest = tree.locateNearest(path);
    const auto& mark = nearest.located.valueMark();
    throw NimbarError::configInvalid({Diagnostic(mark.file, mark.line, mark.column, path.description(),
                                                 "the effective value does not match its schema type (" +
                                                     failure.description() + ")")});
  } catch (const NimbarError&) {
    throw;
  } catch (const std::exception& e) {
    throw NimbarError(NimbarError::Code::internal, std::string("The effective configuration cannot be read: ") + e.what());
  }
}

}  // namespace

JSONValue EffectiveConfig::jsonValue(const ConfigNode& tree) {
  switch (tree.kind()) {
    case ConfigNode::Kind::boolean: return JSONValue(*tree.boolValue());
    case ConfigNode::Kind::integer: {
      const auto value = *tree.intValue();
      auto exact = JSONValue::exactly(value);
      if (!exact) noExactNumber(value, tree.mark());
      return std::move(*exact);
    }
    case ConfigNode::Kind::floating: return JSONValue(*tree.doubleValue());
    case ConfigNode::Kind::string: return JSONValue(*tree.stringValue());
    case ConfigNode::Kind::sequence: {
      JSONValue::Array items;
      items.reserve(tree.sequence()->size());
      for (const auto& item : *tree.sequence()) items.push_back(jsonValue(item));
      return JSONValue(std::move(items));
    }
    case ConfigNode::Kind::mapping: {
      JSONValue::Object members;
      for (const auto& e : *tree.entries()) members.insert_or_assign(e.key, jsonValue(e.value));
      return JSONValue(std::move(members));
    }
    case ConfigNode::Kind::null: return JSONValue();
  }
  return JSONValue();
}

std::string EffectiveConfig::canonicalJSONOf(const ConfigNode& tree) { return CanonicalJSON::encode(jsonValue(tree)); }

std::string EffectiveConfig::configHashOf(const ConfigNode& tree) { return ContentHash::sha256Hex(canonicalJSONOf(tree)); }

JSONValue EffectiveConfig::originsJSONValue(const EffectiveOrigins& origins) {
  JSONValue::Object document;
  for (const auto& path : origins.paths()) {
    const auto& account = *origins[path];
    JSONValue entry = originMembers(account.origin);
    auto& members = *entry.objectValue();
    JSONValue::Array overridden;
    for (const auto& old : account.overridden) {
      JSONValue item = originMembers(old.origin);
      item.objectValue()->emplace("value", jsonValue(old.value));
      overridden.push_back(std::move(item));
    }
    members.emplace("overridden", JSONValue(std::move(overridden)));
    if (account.notApplicable) {
      members.emplace("notApplicable", JSONValue::object({{"reason", JSONValue(account.notApplicable->reason)},
                                                          {"because", JSONValue(account.notApplicable->because.description())}}));
    }
    document.insert_or_assign(path.description(), std::move(entry));
  }
  return JSONValue(std::move(document));
}

ConfigNode EffectiveConfig::node(const JSONValue& value, const SourceMark& mark) {
  switch (value.kind()) {
    case JSONValue::Kind::null: return ConfigNode::null(mark);
    case JSONValue::Kind::boolean: return ConfigNode::boolean(*value.boolValue(), mark);
    case JSONValue::Kind::number: {
      const double x = *value.numberValue();
      // The range is checked on doubles before any conversion, so no cast leaves int64's range.
      if (x >= -kTwo63 && x < kTwo63 && std::trunc(x) == x) return ConfigNode::integer(static_cast<std::int64_t>(x), mark);
      return ConfigNode::floating(x, mark);
    }
    case JSONValue::Kind::string: return ConfigNode::string(*value.stringValue(), mark);
    case JSONValue::Kind::array: {
      ConfigNode::Sequence items;
      for (const auto& item : *value.arrayValue()) items.push_back(node(item, mark));
      return ConfigNode::sequence(std::move(items), mark);
    }
    case JSONValue::Kind::object: {
      ConfigNode::Mapping entries;
      for (const auto& [key, member] : *value.objectValue()) entries.emplace_back(key, mark, node(member, mark));
      return ConfigNode::mapping(std::move(entries), mark);
    }
  }
  return ConfigNode::null(mark);
}

EffectiveConfig::EffectiveConfig(ConfigNode tree, EffectiveOrigins origins, std::vector<std::string> addedAllowRules)
    : tree_(std::move(tree)), origins_(std::move(origins)), allowRulesAddedDuringRun_(std::move(addedAllowRules)) {
  canonicalJSON_ = canonicalJSONOf(tree_);
  configHash_ = ContentHash::sha256Hex(canonicalJSON_);
  originsJSON_ = CanonicalJSON::encode(originsJSONValue(origins_));
  settings_ = decode<ConfigGlobal>(canonicalJSON_, tree_, KeyPath());
  if (const auto* image = tree_["image"]) {
    image_ = decode<ConfigImage>(canonicalJSONOf(*image), tree_, KeyPath::keys({"image"}));
  } else {
    image_ = std::make_shared<const ConfigImage>();
  }
}

ConfigRun EffectiveConfig::run() const { return settings_->run ? *settings_->run : ConfigRun{}; }

bool EffectiveConfig::operator==(const EffectiveConfig& other) const {
  return tree_ == other.tree_ && origins_ == other.origins_ && canonicalJSON_ == other.canonicalJSON_ &&
         configHash_ == other.configHash_ && originsJSON_ == other.originsJSON_ &&
         allowRulesAddedDuringRun_ == other.allowRulesAddedDuringRun_ && *settings_ == *other.settings_ &&
         *image_ == *other.image_;
}

namespace {

// The node with `value` put at the keys, making mappings that carry `created` where none stands.
ConfigNode replacing(const ConfigNode& node, std::span<const std::string> keys, const ConfigNode& value,
                     const SourceMark& keyMark, const SourceMark& created) {
  if (keys.empty()) return value;
  static const ConfigNode::Mapping kNone;
  const auto* entries = node.entries() ? node.entries() : &kNone;
  ConfigNode::Mapping out = *entries;
  for (auto& e : out) {
    if (!sameText(e.key, keys.front())) continue;
    e.value = replacing(e.value, keys.subspan(1), value, keyMark, created);
    return ConfigNode::mapping(std::move(out), node.mark());
  }
  const auto inner = replacing(ConfigNode::mapping({}, created), keys.subspan(1), value, keyMark, created);
  out.emplace_back(keys.front(), keys.size() == 1 ? keyMark : created, inner);
  return ConfigNode::mapping(std::move(out), node.entries() ? node.mark() : created);
}

}  // namespace

EffectiveConfig EffectiveConfig::addingAllowRule(const ConfigRule& rule, const ValueOrigin& writtenAt,
                                                 const WholeTreeCheck& validateWhole) const {
  if (!rule.id || rule.id->empty())
    throw NimbarError(NimbarError::Code::internal, "An allow rule added during a run needs an id (spec 13.3).");
  const ConfigNode item = node(CanonicalJSON::jsonValue(rule), writtenAt.mark);

  const KeyPath& listPath = PrecedenceFold::allowKey();
  const auto* list = tree_.node(listPath);
  if (list && !list->sequence())
    throw NimbarError(NimbarError::Code::internal, "run.network.allow in the effective configuration is no list.");
  ConfigNode::Sequence items = list ? *list->sequence() : ConfigNode::Sequence{};

  std::unordered_map<KeyPath, KeyOrigin> records;
  for (auto& [path, account] : origins_.all()) records.insert_or_assign(path, std::move(account));

  const ValueOrigin itemOrigin{writtenAt.level, writtenAt.mark, std::nullopt, std::nullopt};
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* id = items[i]["id"];
    if (items[i].entries() && id && id->stringValue() && *id->stringValue() == *rule.id) {
      found = i;
      break;
    }
  }
  if (!found) {
    records.insert_or_assign(listPath.appendingIndex(static_cast<std::int64_t>(items.size())), KeyOrigin{itemOrigin, {}, std::nullopt});
    items.push_back(item);
  } else {
    const auto itemPath = listPath.appendingIndex(static_cast<std::int64_t>(*found));
    std::vector<OverriddenValue> overridden;
    if (const auto it = records.find(itemPath); it != records.end()) {
      overridden = it->second.overridden;
      overridden.push_back(OverriddenValue{it->second.origin, items[*found]});
    }
    items[*found] = item;
    records.insert_or_assign(itemPath, KeyOrigin{itemOrigin, std::move(overridden), std::nullopt});
  }

  const auto listRecord = records.find(listPath);
  if (listRecord == records.end() || listRecord->second.level() <= writtenAt.level) {
    std::optional<NotApplicable> note;
    if (listRecord != records.end()) note = listRecord->second.notApplicable;
    records.insert_or_assign(listPath, KeyOrigin{ValueOrigin{writtenAt.level, writtenAt.mark, writtenAt.keyMark, std::nullopt}, {}, note});
  }
  const ConfigNode listNode = ConfigNode::sequence(std::move(items), records.at(listPath).origin.mark);
  static const std::vector<std::string> kListKeys{"run", "network", "allow"};
  ConfigNode newTree = replacing(tree_, kListKeys, listNode, writtenAt.keyMark ? *writtenAt.keyMark : writtenAt.mark, writtenAt.mark);

  records.erase(KeyPath::keys({"run"}));
  records.erase(KeyPath::keys({"run", "network"}));
  std::vector<std::pair<KeyPath, KeyOrigin>> kept;
  newTree.walk([&](const KeyPath& path, const ConfigNode&, const SourceMark*) {
    if (const auto it = records.find(path); it != records.end()) kept.emplace_back(path, it->second);
  });

  auto findings = validateWhole(newTree);
  for (const auto& d : findings)
    if (d.severity == Diagnostic::Severity::error) throw NimbarError::configInvalid(std::move(findings));

  auto added = allowRulesAddedDuringRun_;
  added.push_back(*rule.id);
  return EffectiveConfig(std::move(newTree), EffectiveOrigins(std::move(kept)), std::move(added));
}

}  // namespace nimbar::config

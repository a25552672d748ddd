#include "config/model/effective_config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "config/model/precedence_fold.h"
#include "kit/codec/coding_error.h"
#include "kit/codec/record.h"
#include "kit/config/config_global.h"
#include "kit/config/config_image.h"
#include "kit/config/config_rule.h"
#include "kit/foundation/canonical_json.h"
#include "kit/foundation/content_hash.h"
#include "kit/foundation/json_value.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/unicode/utf8.h"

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
  members.emplace("file", JSONValue(origin.mark.file.str()));
  members.emplace("line", JSONValue(origin.mark.line));
  members.emplace("column", JSONValue(origin.mark.column));
  if (origin.keyMark) {
    members.emplace("keyFile", JSONValue(origin.keyMark->file.str()));
    members.emplace("keyLine", JSONValue(origin.keyMark->line));
    members.emplace("keyColumn", JSONValue(origin.keyMark->column));
  }
  if (origin.profile) members.emplace("profile", JSONValue(std::string(enumText(*origin.profile))));
  return JSONValue(std::move(members));
}

// The canonical number text of a whole number: its decimal digits while a double holds it
// exactly, else the shortest form of the nearest double.
void appendWhole(std::int64_t value, std::string& out) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (value > -kExact && value < kExact) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
    return;
  }
  out += CanonicalJSON::formatNumber(static_cast<double>(value));
}

// Canonical JSON written straight from a tree: the bytes CanonicalJSON gives for `jsonValue`,
// without building that value.
void writeCanonical(const ConfigNode& node, std::string& out) {
  switch (node.kind()) {
    case ConfigNode::Kind::boolean: out += *node.boolValue() ? "true" : "false"; return;
    case ConfigNode::Kind::integer: {
      const auto value = *node.intValue();
      if (!JSONValue::exactly(value)) noExactNumber(value, node.mark());
      appendWhole(value, out);
      return;
    }
    case ConfigNode::Kind::floating: {
      const double x = *node.doubleValue();
      if (!std::isfinite(x)) CanonicalJSON::encode(JSONValue(x));  // throws its error
      out += CanonicalJSON::formatNumber(x);
      return;
    }
    case ConfigNode::Kind::string: {
      const auto& text = *node.stringValue();
      if (!unicode::isValidUTF8(text)) CanonicalJSON::encode(JSONValue(text));  // throws its error
      CanonicalJSON::writeString(text, out);
      return;
    }
    case ConfigNode::Kind::sequence: {
      out += '[';
      bool first = true;
      for (const auto& item : *node.sequence()) {
        if (!first) out += ',';
        first = false;
        writeCanonical(item, out);
      }
      out += ']';
      return;
    }
    case ConfigNode::Kind::mapping: {
      const auto& entries = *node.entries();
      std::vector<const ConfigNode::Entry*> order;
      order.reserve(entries.size());
      for (const auto& e : entries) order.push_back(&e);
      std::stable_sort(order.begin(), order.end(),
                       [](const auto* a, const auto* b) { return JSONValue::KeyOrder{}(a->key, b->key); });
      out += '{';
      bool first = true;
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) {
          EffectiveConfig::jsonValue(order[i]->value);  // a replaced entry must still have a JSON value
          continue;
        }
        if (!first) out += ',';
        first = false;
        if (!unicode::isValidUTF8(order[i]->key)) CanonicalJSON::encode(JSONValue(order[i]->key));
        CanonicalJSON::writeString(order[i]->key, out);
        out += ':';
        writeCanonical(order[i]->value, out);
      }
      out += '}';
      return;
    }
    case ConfigNode::Kind::null: out += "null"; return;
  }
}

// The parsed form of the tree's canonical JSON, built without writing and reading the text: a
// whole number below 1e21 reads back as an integer (unsigned when not negative) where it fits.
constexpr std::size_t kMaxDepth = 512;

bool toParsed(const ConfigNode& node, codec::Json& out, std::size_t depth) {
  if (depth > kMaxDepth) return false;
  switch (node.kind()) {
    case ConfigNode::Kind::boolean: out = *node.boolValue(); return true;
    case ConfigNode::Kind::integer: {
      const auto v = *node.intValue();
      if (v >= 0) out = static_cast<std::uint64_t>(v);
      else out = v;
      return true;
    }
    case ConfigNode::Kind::floating: {
      const double x = *node.doubleValue();
      if (std::trunc(x) == x && std::fabs(x) < 1e21) {
        if (x >= 0 && x < 18446744073709551616.0) {
          out = static_cast<std::uint64_t>(x);
          return true;
        }
        if (x < 0 && x >= -kTwo63) {
          out = static_cast<std::int64_t>(x);
          return true;
        }
      }
      out = x;
      return true;
    }
    case ConfigNode::Kind::string: out = *node.stringValue(); return true;
    case ConfigNode::Kind::sequence: {
      out = codec::Json::array();
      for (const auto& item : *node.sequence()) {
        codec::Json element;
        if (!toParsed(item, element, depth + 1)) return false;
        out.push_back(std::move(element));
      }
      return true;
    }
    case ConfigNode::Kind::mapping: {
      out = codec::Json::object();
      for (const auto& e : *node.entries())
        if (!toParsed(e.value, out[e.key], depth + 1)) return false;
      return true;
    }
    case ConfigNode::Kind::null: out = nullptr; return true;
  }
  return true;
}

// Canonical JSON written straight from the origins: the members of each object in their sorted
// order, the same bytes CanonicalJSON gives for `originsJSONValue` without building that tree.
class OriginsWriter {
 public:
  explicit OriginsWriter(std::string& out) : out_(out) {}

  void text(std::string_view value) {
    if (!unicode::isValidUTF8(value)) CanonicalJSON::encode(JSONValue(value));  // throws its error
    CanonicalJSON::writeString(value, out_);
  }
  void number(std::int64_t value) { appendWhole(value, out_); }
  // A file name: most marks share a few files, so the last one's written form is kept.
  void file(const SourceFile& name) {
    const std::string* text = &name.str();
    if (text != lastFile_) {
      lastFile_ = text;
      lastFileText_.clear();
      if (!unicode::isValidUTF8(*text)) CanonicalJSON::encode(JSONValue(*text));  // throws its error
      CanonicalJSON::writeString(*text, lastFileText_);
    }
    out_ += lastFileText_;
  }
  void key(std::string_view name) {
    out_ += first_ ? "" : ",";
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  // A member whose name is outside text (a key path).
  void member(std::string_view name) {
    out_ += first_ ? "" : ",";
    first_ = false;
    text(name);
    out_ += ':';
  }
  void open() {
    out_ += '{';
    first_ = true;
  }
  void close() {
    out_ += '}';
    first_ = false;
  }

  // The members shared by an origin and an overridden value, each object's first ones, written
  // with their names as constants.
  void originHead(const ValueOrigin& origin) {
    out_ += "\"column\":";
    number(origin.mark.column);
    out_ += ",\"file\":";
    file(origin.mark.file);
    if (origin.keyMark) {
      out_ += ",\"keyColumn\":";
      number(origin.keyMark->column);
      out_ += ",\"keyFile\":";
      file(origin.keyMark->file);
      out_ += ",\"keyLine\":";
      number(origin.keyMark->line);
    }
    out_ += ",\"level\":\"";
    out_ += enumText(origin.level);  // plain ASCII names
    out_ += "\",\"line\":";
    number(origin.mark.line);
    first_ = false;
  }

  void account(const KeyOrigin& account) {
    open();
    originHead(account.origin);
    if (account.notApplicable) {
      key("notApplicable");
      open();
      key("because");
      text(account.notApplicable->because.description());
      key("reason");
      text(account.notApplicable->reason);
      close();
    }
    key("overridden");
    out_ += '[';
    for (std::size_t i = 0; i < account.overridden.size(); ++i) {
      if (i > 0) out_ += ',';
      const auto& old = account.overridden[i];
      open();
      originHead(old.origin);
      if (old.origin.profile) {
        key("profile");
        text(enumText(*old.origin.profile));
      }
      key("value");
      out_ += CanonicalJSON::encode(EffectiveConfig::jsonValue(old.value));
      close();
    }
    out_ += ']';
    first_ = false;
    if (account.origin.profile) {
      key("profile");
      text(enumText(*account.origin.profile));
    }
    close();
  }

 private:
  std::string& out_;
  bool first_ = true;
  const std::string* lastFile_ = nullptr;
  std::string lastFileText_;
};

std::string originsJSONText(const EffectiveOrigins& origins) {
  // Member names in canonical order; of two equal names the later account stands.
  std::vector<std::string> texts;
  texts.reserve(origins.count());
  for (const auto& path : origins.paths()) texts.push_back(path.description());
  std::vector<std::pair<std::string_view, std::size_t>> names;
  names.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) names.emplace_back(texts[i], i);
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return JSONValue::KeyOrder{}(a.first, b.first); });
  std::string out;
  out.reserve(names.size() * 160);
  OriginsWriter writer(out);
  writer.open();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i + 1 < names.size() && names[i + 1].first == names[i].first) continue;
    writer.member(names[i].first);
    writer.account(origins.accounts()[names[i].second]);
  }
  writer.close();
  return out;
}

// Reads one typed model from canonical JSON; a decoding failure becomes the type-mismatch error at
// the deepest node of `tree` along the failing path.
template <class T, class Text>
std::shared_ptr<const T> decode(const ConfigNode& node, Text&& canonicalText, const ConfigNode& tree, const KeyPath& base) {
  try {
    codec::Json parsed;
    if (toParsed(node, parsed, 1)) return std::make_shared<const T>(fromJSON<T>(parsed));
    return std::make_shared<const T>(decodeJSON<T>(canonicalText()));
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

std::string EffectiveConfig::canonicalJSONOf(const ConfigNode& tree) {
  std::string out;
  writeCanonical(tree, out);
  return out;
}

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
  originsJSON_ = originsJSONText(origins_);
  settings_ = decode<ConfigGlobal>(tree_, [&] { return canonicalJSON_; }, tree_, KeyPath());
  if (const auto* image = tree_["image"]) {
    image_ = decode<ConfigImage>(*image, [&] { return canonicalJSONOf(*image); }, tree_, KeyPath::keys({"image"}));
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

#include "config/model/config_node.h"

namespace nimbar::config {

ConfigNode::Value ConfigNode::Value::sequence(Sequence items) {
  return Value(Storage(std::in_place_index<4>, std::make_shared<const Sequence>(std::move(items))));
}

ConfigNode::Value ConfigNode::Value::mapping(Mapping entries) {
  return Value(Storage(std::in_place_index<5>, std::make_shared<const Mapping>(std::move(entries))));
}

bool ConfigNode::Value::operator==(const Value& other) const {
  if (v_.index() != other.v_.index()) return false;
  switch (kind()) {
    case Kind::boolean: return std::get<0>(v_) == std::get<0>(other.v_);
    case Kind::integer: return std::get<1>(v_) == std::get<1>(other.v_);
    case Kind::floating: return std::get<2>(v_) == std::get<2>(other.v_);
    case Kind::string: return sameText(std::get<3>(v_), std::get<3>(other.v_));
    case Kind::sequence: {
      const auto& a = std::get<4>(v_);
      const auto& b = std::get<4>(other.v_);
      return a == b || *a == *b;
    }
    case Kind::mapping: {
      const auto& a = std::get<5>(v_);
      const auto& b = std::get<5>(other.v_);
      return a == b || *a == *b;
    }
    case Kind::null: return true;
  }
  return false;
}

bool ConfigNode::Entry::operator==(const Entry& other) const {
  return keyMark == other.keyMark && sameText(key, other.key) && value == other.value;
}

std::optional<bool> ConfigNode::boolValue() const noexcept {
  if (const auto* b = std::get_if<0>(&value_.v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> ConfigNode::intValue() const noexcept {
  if (const auto* i = std::get_if<1>(&value_.v_)) return *i;
  return std::nullopt;
}

std::optional<std::int64_t> ConfigNode::wholeNumber() const noexcept {
  if (const auto* i = std::get_if<1>(&value_.v_)) return *i;
  const auto* d = std::get_if<2>(&value_.v_);
  if (d == nullptr) return std::nullopt;
  const double x = *d;
  // The range test comes first, on doubles, so the cast below never leaves int64's range; NaN
  // fails every comparison.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(x >= -kTwo63 && x < kTwo63)) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(x);
  if (static_cast<double>(whole) != x) return std::nullopt;
  return whole;
}

std::optional<double> ConfigNode::doubleValue() const noexcept {
  if (const auto* d = std::get_if<2>(&value_.v_)) return *d;
  if (const auto* i = std::get_if<1>(&value_.v_)) return static_cast<double>(*i);
  return std::nullopt;
}

const std::string* ConfigNode::stringValue() const noexcept { return std::get_if<3>(&value_.v_); }

const ConfigNode::Sequence* ConfigNode::sequence() const noexcept {
  const auto* s = std::get_if<4>(&value_.v_);
  return s ? s->get() : nullptr;
}

const ConfigNode::Mapping* ConfigNode::entries() const noexcept {
  const auto* m = std::get_if<5>(&value_.v_);
  return m ? m->get() : nullptr;
}

std::vector<std::string> ConfigNode::keys() const {
  std::vector<std::string> out;
  if (const auto* m = entries()) {
    out.reserve(m->size());
    for (const auto& e : *m) out.push_back(e.key);
  }
  return out;
}

std::string_view ConfigNode::typeDescription(Kind kind) noexcept {
  switch (kind) {
    case Kind::boolean: return "a boolean";
    case Kind::integer: return "an integer";
    case Kind::floating: return "a number";
    case Kind::string: return "a string";
    case Kind::sequence: return "a sequence";
    case Kind::mapping: return "a mapping";
    case Kind::null: return "null";
  }
  return "null";
}

std::string_view ConfigNode::typeDescription() const noexcept { return typeDescription(kind()); }

const ConfigNode::Entry* ConfigNode::entry(std::string_view key) const noexcept {
  const auto* m = entries();
  if (m == nullptr) return nullptr;
  for (const auto& e : *m)
    if (sameText(e.key, key)) return &e;
  return nullptr;
}

const ConfigNode* ConfigNode::operator[](std::string_view key) const noexcept {
  const auto* e = entry(key);
  return e ? &e->value : nullptr;
}

const ConfigNode* ConfigNode::at(std::int64_t index) const noexcept {
  const auto* s = sequence();
  if (s == nullptr || index < 0 || static_cast<std::uint64_t>(index) >= s->size()) return nullptr;
  return &(*s)[static_cast<std::size_t>(index)];
}

namespace {

// The walk behind locateNearest, without copying nodes on the way.
const ConfigNode* descend(const ConfigNode& from, const KeyPath& path, std::size_t& matched,
                          const SourceMark*& keyMark) {
  const ConfigNode* current = &from;
  keyMark = nullptr;
  matched = 0;
  for (const auto& c : path.components()) {
    if (c.isKey()) {
      const auto* e = current->entry(c.keyText());
      if (e == nullptr) break;
      current = &e->value;
      keyMark = &e->keyMark;
    } else {
      const auto* item = current->at(c.indexValue());
      if (item == nullptr) break;
      current = item;
      keyMark = nullptr;
    }
    ++matched;
  }
  return current;
}

}  // namespace

ConfigNode::Nearest ConfigNode::locateNearest(const KeyPath& path) const {
  std::size_t matched = 0;
  const SourceMark* keyMark = nullptr;
  const auto* node = descend(*this, path, matched, keyMark);
  Nearest out;
  out.located.node = *node;
  if (keyMark) out.located.keyMark = *keyMark;
  out.matched = matched;
  return out;
}

std::optional<ConfigNode::Located> ConfigNode::locate(const KeyPath& path) const {
  std::size_t matched = 0;
  const SourceMark* keyMark = nullptr;
  const auto* node = descend(*this, path, matched, keyMark);
  if (matched != path.size()) return std::nullopt;
  Located out{*node, std::nullopt};
  if (keyMark) out.keyMark = *keyMark;
  return out;
}

const ConfigNode* ConfigNode::node(const KeyPath& path) const noexcept {
  std::size_t matched = 0;
  const SourceMark* keyMark = nullptr;
  const auto* node = descend(*this, path, matched, keyMark);
  return matched == path.size() ? node : nullptr;
}

std::optional<SourceMark> ConfigNode::markAt(const KeyPath& path) const {
  const auto* n = node(path);
  if (n == nullptr) return std::nullopt;
  return n->mark();
}

void ConfigNode::walk(const Visitor& visit) const {
  KeyPath path;
  walkFrom(path, nullptr, visit);
}

// One path grows by a step on the way down and loses it on the way back, so a node costs one step
// rather than a copy of its whole path.
void ConfigNode::walkFrom(KeyPath& path, const SourceMark* keyMark, const Visitor& visit) const {
  visit(path, *this, keyMark);
  if (const auto* s = sequence()) {
    for (std::size_t i = 0; i < s->size(); ++i) {
      path.components_.push_back(KeyPath::Component::index(static_cast<std::int64_t>(i)));
      (*s)[i].walkFrom(path, nullptr, visit);
      path.components_.pop_back();
    }
  } else if (const auto* m = entries()) {
    for (const auto& e : *m) {
      path.components_.push_back(KeyPath::Component::key(e.key));
      e.value.walkFrom(path, &e.keyMark, visit);
      path.components_.pop_back();
    }
  }
}

bool ConfigNode::isEqualIgnoringMarks(const ConfigNode& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::sequence: {
      const auto& a = *sequence();
      const auto& b = *other.sequence();
      if (&a == &b) return true;
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!a[i].isEqualIgnoringMarks(b[i])) return false;
      return true;
    }
    case Kind::mapping: {
      const auto& a = *entries();
      const auto& b = *other.entries();
      if (&a == &b) return true;
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameText(a[i].key, b[i].key) || !a[i].value.isEqualIgnoringMarks(b[i].value)) return false;
      return true;
    }
    default: return value_ == other.value_;
  }
}

}  // namespace nimbar::config

#include "kit/guest/wire_fields.h"

#include <algorithm>

#include "kit/codec/base64.h"
#include "kit/guest/guest_wire_error.h"

namespace nimbar {

namespace {
const WireValue kNull;

std::string quotedName(std::string_view name) { return "\"" + std::string(name) + "\""; }
}  // namespace

WireFields::WireFields(WireValue::Object members, std::string context, std::span<const std::string_view> keys)
    : members_(std::move(members)), context_(std::move(context)) {
  for (const auto& [name, value] : members_) {
    if (std::find(keys.begin(), keys.end(), name) == keys.end())
      throw refusal("unknown field " + WireJSON::quoted(name));
  }
  const std::string_view* missing = nullptr;
  for (const auto& key : keys) {
    if (members_.find(key) == members_.end() && (missing == nullptr || key < *missing)) missing = &key;
  }
  if (missing != nullptr) throw refusal("missing field " + quotedName(*missing));
}

GuestWireRefusal WireFields::refusal(std::string_view detail) const { return GuestWireError::message(context_, detail); }

const WireValue& WireFields::value(std::string_view name) const {
  auto it = members_.find(name);
  return it == members_.end() ? kNull : it->second;
}

GuestWireRefusal WireFields::wrongKind(std::string_view name, const WireValue& found, std::string_view expected) const {
  return refusal(quotedName(name) + " is " + std::string(found.kindWord()) + ", not " + std::string(expected));
}

std::int64_t WireFields::integer(std::string_view name) const {
  const WireValue& v = value(name);
  if (const auto* i = v.asInteger()) return *i;
  throw wrongKind(name, v, "a number");
}

std::string WireFields::string(std::string_view name) const {
  const WireValue& v = value(name);
  if (const auto* s = v.asString()) return *s;
  throw wrongKind(name, v, "a string");
}

bool WireFields::boolean(std::string_view name) const {
  const WireValue& v = value(name);
  if (const auto* b = v.asBool()) return *b;
  throw wrongKind(name, v, "a boolean");
}

const WireValue::Array& WireFields::array(std::string_view name, std::int64_t limit) const {
  const WireValue& v = value(name);
  const auto* list = v.asArray();
  if (list == nullptr) throw wrongKind(name, v, "a list");
  if (static_cast<std::int64_t>(list->size()) > limit)
    throw refusal(quotedName(name) + " has more than " + std::to_string(limit) + " entries");
  return *list;
}

std::vector<WireFields> WireFields::objects(std::string_view name, std::int64_t limit,
                                            std::initializer_list<std::string_view> keys) const {
  const auto& list = array(name, limit);
  const std::string entryContext = context_ + " " + std::string(name);
  std::vector<WireFields> out;
  out.reserve(list.size());
  for (const auto& entry : list) {
    const auto* object = entry.asObject();
    if (object == nullptr) throw wrongKind(name, entry, "a list of objects");
    out.emplace_back(*object, entryContext, keys);
  }
  return out;
}

std::vector<std::string> WireFields::strings(std::string_view name, std::int64_t limit) const {
  const auto& list = array(name, limit);
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& entry : list) {
    const auto* s = entry.asString();
    if (s == nullptr) throw wrongKind(name, entry, "a list of strings");
    out.push_back(*s);
  }
  return out;
}

std::vector<std::int64_t> WireFields::integers(std::string_view name, std::int64_t limit) const {
  const auto& list = array(name, limit);
  std::vector<std::int64_t> out;
  out.reserve(list.size());
  for (const auto& entry : list) {
    const auto* i = entry.asInteger();
    if (i == nullptr) throw wrongKind(name, entry, "a list of numbers");
    out.push_back(*i);
  }
  return out;
}

std::map<std::string, std::string> WireFields::stringMap(std::string_view name, std::int64_t limit) const {
  const WireValue& v = value(name);
  const auto* object = v.asObject();
  if (object == nullptr) throw wrongKind(name, v, "an object");
  if (static_cast<std::int64_t>(object->size()) > limit)
    throw refusal(quotedName(name) + " has more than " + std::to_string(limit) + " entries");
  std::map<std::string, std::string> out;
  // Members in ascending name order, so the entry a refusal names is always the same one.
  for (const auto& [key, member] : *object) {
    const auto* s = member.asString();
    if (s == nullptr) throw wrongKind(name, member, "an object of strings");
    out.emplace(key, *s);
  }
  return out;
}

WireFields WireFields::object(std::string_view name, std::initializer_list<std::string_view> keys) const {
  const WireValue& v = value(name);
  const auto* object = v.asObject();
  if (object == nullptr) throw wrongKind(name, v, "an object");
  return WireFields(*object, context_ + " " + std::string(name), keys);
}

Bytes WireFields::base64(std::string_view name) const {
  const std::string text = string(name);
  auto bytes = base64Decode(text);
  if (!bytes) throw refusal(quotedName(name) + " is not canonical base64");
  return std::move(*bytes);
}

Bytes WireFields::base64(std::string_view name, std::int64_t limit) const {
  const WireValue& v = value(name);
  const auto* s = v.asString();
  if (s == nullptr) throw wrongKind(name, v, "a string");
  // The longest encoding of `limit` bytes; limits are small constants, so this cannot overflow.
  const std::int64_t longest = (limit + 2) / 3 * 4;
  if (static_cast<std::int64_t>(s->size()) > longest)
    throw refusal(quotedName(name) + " is more than " + std::to_string(limit) + " bytes");
  return base64(name);
}

}  // namespace nimbar

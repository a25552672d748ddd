// A free JSON object kept member by member, as written: every key is stored (none ignored) and a
// null value is stored as null. Only the order of keys and the difference between 3 and 3.0 are
// lost, since every number is held as a double. The `definition` of an Agent file is one.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <type_traits>

#include "kit/codec/record.h"
#include "kit/foundation/json_value_json.h"

namespace nimbar {

struct ConfigOpenObject {
  std::map<std::string, JSONValue> members{};
  bool operator==(const ConfigOpenObject&) const = default;
  std::size_t hash() const noexcept;
};

// The JSON form is the object itself. Reading fails (type mismatch) only when the value is not
// an object; writing gives the keys in sorted order.
ConfigOpenObject readJSON(std::type_identity<ConfigOpenObject>, const codec::Json& json, codec::Reader& reader);
codec::Json writeJSON(const ConfigOpenObject& object, codec::Writer& writer);

}  // namespace nimbar

template <>
struct std::hash<nimbar::ConfigOpenObject> {
  std::size_t operator()(const nimbar::ConfigOpenObject& v) const noexcept { return v.hash(); }
};

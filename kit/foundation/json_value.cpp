#include "kit/foundation/json_value.h"

#include <algorithm>
#include <cmath>

#include "kit/codec/record.h"

namespace nimbar {

bool JSONValue::KeyOrder::operator()(std::string_view a, std::string_view b) const noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  const auto [ia, ib] = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
  if (ia == a.begin() + static_cast<std::ptrdiff_t>(n)) return a.size() < b.size();
  const auto x = static_cast<unsigned char>(*ia);
  const auto y = static_cast<unsigned char>(*ib);
  // Equal prefixes end on a character boundary, so two bytes from EE up are both lead bytes.
  if (x >= 0xEE && y >= 0xEE && ((x >= 0xF0) != (y >= 0xF0))) return x >= 0xF0;
  return x < y;
}

JSONValue JSONValue::object(std::initializer_list<std::pair<std::string, JSONValue>> members) {
  Object out;
  for (const auto& [key, value] : members) out.insert_or_assign(key, value);
  return JSONValue(std::move(out));
}

JSONValue JSONValue::object(std::vector<std::pair<std::string, JSONValue>> members) {
  Object out;
  for (auto& [key, value] : members) out.insert_or_assign(std::move(key), std::move(value));
  return JSONValue(std::move(out));
}

std::optional<bool> JSONValue::boolValue() const noexcept {
  if (const auto* b = std::get_if<bool>(&value_)) return *b;
  return std::nullopt;
}

std::optional<double> JSONValue::numberValue() const noexcept {
  if (const auto* d = std::get_if<double>(&value_)) return *d;
  return std::nullopt;
}

std::size_t JSONValue::hash() const noexcept {
  std::size_t h = codec::hashMix(0x6a736f6e, value_.index());
  switch (kind()) {
    case Kind::null: return h;
    case Kind::boolean: return codec::hashMix(h, std::get<bool>(value_) ? 1 : 2);
    case Kind::number: {
      const double d = std::get<double>(value_);
      return codec::hashMix(h, std::hash<double>{}(d == 0 ? 0.0 : d));  // 0 and -0 are equal
    }
    case Kind::string: return codec::hashMix(h, std::hash<std::string>{}(std::get<std::string>(value_)));
    case Kind::array:
      for (const auto& e : std::get<Array>(value_)) h = codec::hashMix(h, e.hash());
      return h;
    case Kind::object:
      // Members sit in key order, so equal objects hash their members in the same order.
      for (const auto& [k, v] : std::get<Object>(value_))
        h = codec::hashMix(codec::hashMix(h, std::hash<std::string>{}(k)), v.hash());
      return h;
  }
  return h;
}

}  // namespace nimbar

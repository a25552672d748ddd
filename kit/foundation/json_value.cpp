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

JSONValue::JSONValue(std::string s) : kind_(Kind::string) { payload_.string = new std::string(std::move(s)); }
JSONValue::JSONValue(Array a) : kind_(Kind::array) { payload_.array = new Array(std::move(a)); }
JSONValue::JSONValue(Object o) : kind_(Kind::object) { payload_.object = new Object(std::move(o)); }

JSONValue::JSONValue(const JSONValue& other) : kind_(other.kind_), payload_(other.payload_) {
  switch (kind_) {
    case Kind::string: payload_.string = new std::string(*other.payload_.string); break;
    case Kind::array: payload_.array = new Array(*other.payload_.array); break;
    case Kind::object: payload_.object = new Object(*other.payload_.object); break;
    default: break;
  }
}

JSONValue& JSONValue::operator=(const JSONValue& other) {
  if (this != &other) *this = JSONValue(other);
  return *this;
}

JSONValue& JSONValue::operator=(JSONValue&& other) noexcept {
  if (this != &other) {
    release();
    kind_ = other.kind_;
    payload_ = other.payload_;
    other.kind_ = Kind::null;
  }
  return *this;
}

void JSONValue::release() noexcept {
  switch (kind_) {
    case Kind::string: delete payload_.string; break;
    case Kind::array: delete payload_.array; break;
    case Kind::object: delete payload_.object; break;
    default: break;
  }
  kind_ = Kind::null;
}

bool JSONValue::operator==(const JSONValue& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::null: return true;
    case Kind::boolean: return payload_.boolean == other.payload_.boolean;
    case Kind::number: return payload_.number == other.payload_.number;
    case Kind::string: return *payload_.string == *other.payload_.string;
    case Kind::array: return *payload_.array == *other.payload_.array;
    case Kind::object: return *payload_.object == *other.payload_.object;
  }
  return false;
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

std::size_t JSONValue::hash() const noexcept {
  std::size_t h = codec::hashMix(0x6a736f6e, static_cast<std::size_t>(kind_));
  switch (kind()) {
    case Kind::null: return h;
    case Kind::boolean: return codec::hashMix(h, payload_.boolean ? 1 : 2);
    case Kind::number: {
      const double d = payload_.number;
      return codec::hashMix(h, std::hash<double>{}(d == 0 ? 0.0 : d));  // 0 and -0 are equal
    }
    case Kind::string: return codec::hashMix(h, std::hash<std::string>{}(*payload_.string));
    case Kind::array:
      for (const auto& e : *payload_.array) h = codec::hashMix(h, e.hash());
      return h;
    case Kind::object:
      // Members sit in key order, so equal objects hash their members in the same order.
      for (const auto& [k, v] : *payload_.object)
        h = codec::hashMix(codec::hashMix(h, std::hash<std::string>{}(k)), v.hash());
      return h;
  }
  return h;
}

}  // namespace nimbar

#include "kit/foundation/json_value.h"

#include <algorithm>
#include <cmath>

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

JSONValue readJSON(std::type_identity<JSONValue>, const codec::Json& json, codec::Reader& reader) {
  return JSONValue::fromTree(json, reader, JSONValue::Integers::nearest);
}

JSONValue JSONValue::fromTree(const codec::Json& json, codec::Reader& reader, Integers integers) {
  using T = codec::Json::value_t;
  switch (json.type()) {
    case T::null: return JSONValue();
    case T::boolean: return JSONValue(json.get_ref<const codec::Json::boolean_t&>());
    case T::number_integer: {
      const auto i = json.get_ref<const codec::Json::number_integer_t&>();
      if (auto v = JSONValue::exactly(i)) return std::move(*v);
      if (integers == Integers::nearest) return JSONValue(static_cast<double>(i));
      reader.dataCorrupted("The integer " + std::to_string(i) + " has no exact JSON number (RFC 8785 uses doubles).");
    }
    case T::number_unsigned: {
      const auto u = json.get_ref<const codec::Json::number_unsigned_t&>();
      if (auto v = JSONValue::exactly(u)) return std::move(*v);
      if (integers == Integers::nearest) return JSONValue(static_cast<double>(u));
      reader.dataCorrupted("The integer " + std::to_string(u) + " has no exact JSON number (RFC 8785 uses doubles).");
    }
    case T::number_float: return JSONValue(json.get_ref<const codec::Json::number_float_t&>());
    case T::string: return JSONValue(json.get_ref<const std::string&>());
    case T::array: {
      JSONValue::Array out;
      out.reserve(json.size());
      std::size_t i = 0;
      for (const auto& e : json) {
        codec::Reader::Step step(reader, codec::PathItem::position(i++));
        out.push_back(fromTree(e, reader, integers));
      }
      return JSONValue(std::move(out));
    }
    case T::object: {
      JSONValue::Object out;
      for (auto it = json.begin(); it != json.end(); ++it) {
        codec::Reader::Step step(reader, codec::PathItem::member(it.key()));
        out.emplace(it.key(), fromTree(*it, reader, integers));
      }
      return JSONValue(std::move(out));
    }
    case T::binary:
    case T::discarded: break;
  }
  reader.dataCorrupted("Unexpected JSON object of type " + std::string(json.type_name()) + ".");
}

codec::Json writeJSON(const JSONValue& value, codec::Writer& writer) {
  switch (value.kind()) {
    case JSONValue::Kind::null: return codec::Json(nullptr);
    case JSONValue::Kind::boolean: return codec::Json(*value.boolValue());
    case JSONValue::Kind::number: {
      const double d = *value.numberValue();
      // Whole numbers read back as integers by peers that tell the two apart.
      if (std::abs(d) <= 9007199254740992.0 && std::trunc(d) == d) return codec::Json(static_cast<std::int64_t>(d));
      return codec::writeValue(d, writer);
    }
    case JSONValue::Kind::string: return codec::writeValue(*value.stringValue(), writer);
    case JSONValue::Kind::array: {
      codec::Json out = codec::Json::array();
      std::size_t i = 0;
      for (const auto& e : *value.arrayValue()) {
        codec::Writer::Step step(writer, codec::PathItem::position(i++));
        out.push_back(writeJSON(e, writer));
      }
      return out;
    }
    case JSONValue::Kind::object: {
      codec::Json out = codec::Json::object();
      for (const auto& [k, v] : *value.objectValue()) {
        if (!unicode::isValidUTF8(k)) writer.fail("A key is not valid UTF-8.");
        codec::Writer::Step step(writer, codec::PathItem::member(k));
        out[k] = writeJSON(v, writer);
      }
      return out;
    }
  }
  return codec::Json(nullptr);
}

}  // namespace nimbar

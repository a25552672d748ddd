#include "kit/foundation/json_value_json.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "kit/unicode/utf8.h"

namespace nimbar {

JSONValue readJSON(std::type_identity<JSONValue>, const codec::Json& json, codec::Reader& reader) {
  return jsonValueFromTree(json, reader, JSONValue::Integers::nearest);
}

JSONValue jsonValueFromTree(const codec::Json& json, codec::Reader& reader, JSONValue::Integers integers) {
  using Integers = JSONValue::Integers;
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
        out.push_back(jsonValueFromTree(e, reader, integers));
      }
      return JSONValue(std::move(out));
    }
    case T::object: {
      JSONValue::Object out;
      for (auto it = json.begin(); it != json.end(); ++it) {
        codec::Reader::Step step(reader, codec::PathItem::member(it.key()));
        out.emplace(it.key(), jsonValueFromTree(*it, reader, integers));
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

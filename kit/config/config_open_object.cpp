#include "kit/config/config_open_object.h"

#include <utility>

namespace nimbar {
namespace {

// Any JSON value as a JSONValue. Every number becomes a double: integers are not told apart from
// reals, and a whole number beyond 2^53 is rounded to the nearest double rather than refused.
JSONValue readBox(const codec::Json& json, codec::Reader& reader) {
  using Kind = codec::Json::value_t;
  switch (json.type()) {
    case Kind::null: return JSONValue(nullptr);
    case Kind::boolean: return JSONValue(json.get_ref<const codec::Json::boolean_t&>());
    case Kind::number_integer: return JSONValue(static_cast<double>(json.get_ref<const codec::Json::number_integer_t&>()));
    case Kind::number_unsigned: return JSONValue(static_cast<double>(json.get_ref<const codec::Json::number_unsigned_t&>()));
    case Kind::number_float: return JSONValue(json.get_ref<const codec::Json::number_float_t&>());
    case Kind::string: return JSONValue(json.get_ref<const std::string&>());
    case Kind::array: {
      JSONValue::Array elements;
      elements.reserve(json.size());
      std::size_t i = 0;
      for (const auto& e : json) {
        codec::Reader::Step step(reader, codec::PathItem::position(i++));
        elements.push_back(readBox(e, reader));
      }
      return JSONValue(std::move(elements));
    }
    case Kind::object: {
      JSONValue::Object members;
      for (auto it = json.begin(); it != json.end(); ++it) {
        codec::Reader::Step step(reader, codec::PathItem::member(it.key()));
        members.emplace(it.key(), readBox(*it, reader));
      }
      return JSONValue(std::move(members));
    }
    case Kind::binary:
    case Kind::discarded: break;
  }
  reader.typeMismatch("Dictionary<String, Any>", json);
}

}  // namespace

std::size_t ConfigOpenObject::hash() const noexcept {
  // The map is ordered by key, so equal objects feed equal sequences whatever their insertion order.
  std::size_t h = codec::hashMix(0, members.size());
  for (const auto& [key, value] : members) h = codec::hashMix(h, codec::hashMix(std::hash<std::string>{}(key), value.hash()));
  return h;
}

ConfigOpenObject readJSON(std::type_identity<ConfigOpenObject>, const codec::Json& json, codec::Reader& reader) {
  if (!json.is_object()) reader.typeMismatch("Dictionary<String, Any>", json);
  ConfigOpenObject out;
  for (auto it = json.begin(); it != json.end(); ++it) {
    codec::Reader::Step step(reader, codec::PathItem::member(it.key()));
    out.members.insert_or_assign(it.key(), readBox(*it, reader));
  }
  return out;
}

codec::Json writeJSON(const ConfigOpenObject& object, codec::Writer& writer) {
  codec::Json out = codec::Json::object();
  for (const auto& [key, value] : object.members) {
    codec::Writer::Step step(writer, codec::PathItem::member(key));
    if (!unicode::isValidUTF8(key)) writer.fail("A key is not valid UTF-8.");
    out[key] = writeJSON(value, writer);
  }
  return out;
}

}  // namespace nimbar

#include "kit/codec/record_json.h"

#include <cmath>
#include <limits>

namespace nimbar {

const RecordJSON* RecordJSON::member(std::string_view key) const {
  const auto* object = asObject();
  if (object == nullptr) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

std::size_t RecordJSON::hash() const noexcept {
  struct Visit {
    std::size_t h;
    std::size_t operator()(bool b) const { return codec::hashMix(h, b ? 1 : 2); }
    std::size_t operator()(std::int64_t i) const { return codec::hashMix(h, std::hash<std::int64_t>{}(i)); }
    std::size_t operator()(double d) const { return codec::hashMix(h, std::hash<double>{}(d == 0 ? 0.0 : d)); }
    std::size_t operator()(const std::string& s) const { return codec::hashMix(h, std::hash<std::string>{}(s)); }
    std::size_t operator()(const Array& a) const {
      std::size_t out = codec::hashMix(h, a.size());
      for (const auto& e : a) out = codec::hashMix(out, e.hash());
      return out;
    }
    std::size_t operator()(const Object& o) const {
      // Members sit in key order, so equal objects mix their members in the same order.
      std::size_t out = codec::hashMix(h, o.size());
      for (const auto& [k, e] : o) out = codec::hashMix(codec::hashMix(out, std::hash<std::string>{}(k)), e.hash());
      return out;
    }
    std::size_t operator()(std::nullptr_t) const { return h; }
  };
  return std::visit(Visit{codec::hashMix(0x726a736f6e, value_.index())}, value_);
}

RecordJSON readJSON(std::type_identity<RecordJSON>, const codec::Json& j, codec::Reader& r) {
  switch (j.type()) {
    case codec::Json::value_t::null:
      return RecordJSON(nullptr);
    case codec::Json::value_t::boolean:
      return RecordJSON(j.get_ref<const codec::Json::boolean_t&>());
    case codec::Json::value_t::number_integer:
      return RecordJSON(static_cast<std::int64_t>(j.get_ref<const codec::Json::number_integer_t&>()));
    case codec::Json::value_t::number_unsigned: {
      const auto u = j.get_ref<const codec::Json::number_unsigned_t&>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return RecordJSON(static_cast<std::int64_t>(u));
      return RecordJSON(static_cast<double>(u));
    }
    case codec::Json::value_t::number_float: {
      const double d = j.get_ref<const codec::Json::number_float_t&>();
      // A value that could never be written again is refused on the way in.
      if (!std::isfinite(d)) r.dataCorrupted("The number is too large to hold.");
      return RecordJSON(d);
    }
    case codec::Json::value_t::string:
      return RecordJSON(j.get_ref<const std::string&>());
    case codec::Json::value_t::array: {
      RecordJSON::Array out;
      out.reserve(j.size());
      std::size_t i = 0;
      for (const auto& e : j) {
        codec::Reader::Step step(r, codec::PathItem::position(i++));
        out.push_back(readJSON(std::type_identity<RecordJSON>{}, e, r));
      }
      return RecordJSON(std::move(out));
    }
    case codec::Json::value_t::object: {
      RecordJSON::Object out;
      for (auto it = j.begin(); it != j.end(); ++it) {
        codec::Reader::Step step(r, codec::PathItem::member(it.key()));
        out.emplace(it.key(), readJSON(std::type_identity<RecordJSON>{}, *it, r));
      }
      return RecordJSON(std::move(out));
    }
    case codec::Json::value_t::binary:
    case codec::Json::value_t::discarded:
      break;
  }
  r.typeMismatch("Dictionary<String, Any>", j);
}

codec::Json writeJSON(const RecordJSON& v, codec::Writer& w) {
  struct Visit {
    codec::Writer& w;
    codec::Json operator()(bool b) const { return codec::Json(b); }
    codec::Json operator()(std::int64_t i) const { return codec::Json(i); }
    codec::Json operator()(double d) const { return codec::writeValue(d, w); }
    codec::Json operator()(const std::string& s) const { return codec::writeValue(s, w); }
    codec::Json operator()(const RecordJSON::Array& a) const {
      codec::Json out = codec::Json::array();
      std::size_t i = 0;
      for (const auto& e : a) {
        codec::Writer::Step step(w, codec::PathItem::position(i++));
        out.push_back(writeJSON(e, w));
      }
      return out;
    }
    codec::Json operator()(const RecordJSON::Object& o) const {
      codec::Json out = codec::Json::object();
      for (const auto& [k, e] : o) {
        if (!unicode::isValidUTF8(k)) w.fail("A key is not valid UTF-8.");
        codec::Writer::Step step(w, codec::PathItem::member(k));
        out[k] = writeJSON(e, w);
      }
      return out;
    }
    codec::Json operator()(std::nullptr_t) const { return codec::Json(nullptr); }
  };
  return std::visit(Visit{w}, v.value());
}

}  // namespace nimbar

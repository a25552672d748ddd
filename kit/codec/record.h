// The record codec: one field table per record drives reading, writing and hashing of its JSON
// form. A record is a plain struct; its table sits beside it and reads like the record's table in
// the system's description:
//
//   struct AllowRule {
//     std::string host;
//     std::optional<std::int64_t> port;        // may be absent
//     std::vector<std::string> paths;
//     bool operator==(const AllowRule&) const = default;
//   };
//   constexpr auto recordOf(std::type_identity<AllowRule>) {
//     return codec::record<AllowRule>(XpcRecordRules,
//         codec::field("host", &AllowRule::host),
//         codec::field("paths", &AllowRule::paths),
//         codec::field("port", &AllowRule::port));
//   }
//
// Family rules (`RecordRules`) are the switches a family of records shares; a field may override
// the family's empty-list rule or be given a default when missing. Kinds never convert: a text is
// never a number, 1 is never a Boolean, 8.5 is never an integer. 64-bit integers are read exactly,
// never through a double. Non-finite numbers and text that is not UTF-8 are refused when written.
//
// Types with a JSON form of their own (identifiers, open JSON values) plug in through two
// functions found by argument-dependent lookup:
//   T readJSON(std::type_identity<T>, const codec::Json&, codec::Reader&);
//   codec::Json writeJSON(const T&, codec::Writer&);
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/codec/base64.h"
#include "kit/codec/coding_error.h"
#include "kit/codec/enum_table.h"
#include "kit/codec/integer.h"
#include "kit/unicode/utf8.h"

namespace nimbar::codec {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Family rules

struct RecordRules {
  // An object key that no field names fails the read (dataCorrupted at that key).
  bool refuseUnknownKeys = false;
  // Writing leaves out a non-optional list or map that is empty; reading takes a missing or null
  // one as empty. When false, such a field is always written and required when read.
  bool omitEmptyLists = false;
  // An optional field holding null reads as absent; when false, null is a type mismatch.
  bool nullIsAbsent = true;
};

// Lenient records of a family that tolerates newer peers: unknown keys ignored, empty lists kept.
inline constexpr RecordRules kPlainRules{};

// ---------------------------------------------------------------------------------------------
// Reading and writing contexts: they carry the coding path for failures.

class Reader {
 public:
  CodingPath path;

  [[noreturn]] void fail(DecodeFailure failure, std::string description) const {
    throw DecodeError(failure, path, std::move(description));
  }
  [[noreturn]] void dataCorrupted(std::string description) const {
    fail(DecodeFailure::dataCorrupted, std::move(description));
  }
  [[noreturn]] void typeMismatch(std::string_view expected, const Json& found) const;
  [[noreturn]] void valueNotFound(std::string_view expected) const;
  [[noreturn]] void keyNotFound(std::string_view key) const;

  // RAII step into a member or position.
  class Step {
   public:
    Step(Reader& r, PathItem item) : r_(r) { r_.path.push_back(std::move(item)); }
    ~Step() { r_.path.pop_back(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Reader& r_;
  };
};

class Writer {
 public:
  CodingPath path;

  [[noreturn]] void fail(std::string description) const { throw EncodeError(path, std::move(description)); }

  class Step {
   public:
    Step(Writer& w, PathItem item) : w_(w) { w_.path.push_back(std::move(item)); }
    ~Step() { w_.path.pop_back(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Writer& w_;
  };
};

// "a string", "a number", ... as decoding failures name what they found.
std::string_view jsonKindPhrase(const Json& j);

// ---------------------------------------------------------------------------------------------
// Field tables

enum class EmptyPolicy : std::uint8_t { family, omit, keep };

template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view name;
  M T::*member;
  EmptyPolicy empty = EmptyPolicy::family;
  bool defaultWhenMissing = false;

  // A missing or null key reads as the member's default value instead of failing.
  constexpr Field defaulted() const {
    Field f = *this;
    f.defaultWhenMissing = true;
    return f;
  }
  // Overrides the family's rule for an empty list or map in this one field.
  constexpr Field omitEmpty() const {
    Field f = *this;
    f.empty = EmptyPolicy::omit;
    return f;
  }
  constexpr Field keepEmpty() const {
    Field f = *this;
    f.empty = EmptyPolicy::keep;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return Field<T, M>{name, member};
}

template <class T, class... Fields>
struct RecordTable {
  using Record = T;
  RecordRules rules;
  std::tuple<Fields...> fields;
};

template <class T, class... F>
constexpr RecordTable<T, Field<T, typename F::Member>...> record(RecordRules rules, F... fields) {
  return RecordTable<T, Field<T, typename F::Member>...>{
      rules, std::tuple<Field<T, typename F::Member>...>{
                 Field<T, typename F::Member>{fields.name, fields.member, fields.empty, fields.defaultWhenMissing}...}};
}

template <class T>
concept Record = requires { recordOf(std::type_identity<T>{}); };

template <Record T>
inline constexpr auto kRecordTable = recordOf(std::type_identity<T>{});

template <class T>
concept CustomJSON = requires(const Json& j, Reader& r, const T& v, Writer& w) {
  { readJSON(std::type_identity<T>{}, j, r) } -> std::convertible_to<T>;
  { writeJSON(v, w) } -> std::convertible_to<Json>;
};

// ---------------------------------------------------------------------------------------------
// Kind traits

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T, class C> struct IsStringMap<std::map<std::string, T, C>> : std::true_type {};

template <class T>
inline constexpr bool kIsCollection =
    (IsVector<T>::value && !std::is_same_v<T, Bytes>) || IsStringMap<T>::value;

template <class T>
constexpr std::string_view integerName() {
  if constexpr (std::is_same_v<T, std::int64_t>) return "Int64";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "UInt64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "Int32";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "UInt32";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "Int16";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "UInt16";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "Int8";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "UInt8";
  else return "Int";
}

template <class T>
std::string_view expectedName() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> || TabledEnum<T>) return "String";
  else if constexpr (std::is_same_v<T, bool>) return "Bool";
  else if constexpr (Integer<T>) return integerName<T>();
  else if constexpr (std::is_floating_point_v<T>) return "Double";
  else if constexpr (IsVector<T>::value) return "Array<Any>";
  else if constexpr (IsOptional<T>::value) return expectedName<typename T::value_type>();
  else return "Dictionary<String, Any>";
}

// ---------------------------------------------------------------------------------------------
// Reading

template <class T> T readValue(const Json& j, Reader& r);
template <class T> Json writeValue(const T& v, Writer& w);

template <Integer T>
T readInteger(const Json& j, Reader& r) {
  if (j.is_number_unsigned()) {
    const auto u = j.get_ref<const Json::number_unsigned_t&>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      r.dataCorrupted("Parsed JSON number <" + std::to_string(u) + "> does not fit in " + std::string(integerName<T>()) + ".");
    return static_cast<T>(u);
  }
  if (j.is_number_integer()) {
    const auto s = j.get_ref<const Json::number_integer_t&>();
    if (!std::in_range<T>(s))
      r.dataCorrupted("Parsed JSON number <" + std::to_string(s) + "> does not fit in " + std::string(integerName<T>()) + ".");
    return static_cast<T>(s);
  }
  if (j.is_number_float()) {
    // A whole number written with a fraction or exponent (1.0, 1e2) still names an integer.
    const double d = j.get_ref<const Json::number_float_t&>();
    if (std::isfinite(d) && std::trunc(d) == d) {
      // The parser keeps integer text beyond 64 bits as the nearest double, so -2^63 as a double
      // may stand for a smaller integer: it is refused rather than read as INT64_MIN.
      if (d > -9223372036854775808.0 && d < 9223372036854775808.0) {
        const auto i = static_cast<std::int64_t>(d);
        if (std::in_range<T>(i)) return static_cast<T>(i);
      } else if (d >= 0 && d < 18446744073709551616.0) {
        const auto u = static_cast<std::uint64_t>(d);
        if (std::in_range<T>(u)) return static_cast<T>(u);
      }
    }
    r.dataCorrupted("Parsed JSON number <" + j.dump() + "> does not fit in " + std::string(integerName<T>()) + ".");
  }
  r.typeMismatch(integerName<T>(), j);
}

template <class T>
T readRecord(const Json& j, Reader& r);

template <class T>
T readValue(const Json& j, Reader& r) {
  if constexpr (CustomJSON<T>) {
    return readJSON(std::type_identity<T>{}, j, r);
  } else if constexpr (Record<T>) {
    return readRecord<T>(j, r);
  } else if constexpr (TabledEnum<T>) {
    if (!j.is_string()) r.typeMismatch("String", j);
    const auto& text = j.get_ref<const std::string&>();
    if (auto v = enumFrom<T>(text)) return *v;
    r.dataCorrupted("Cannot initialize " + std::string(kEnumTable<T>.name) + " from invalid String value " + text);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) r.typeMismatch("String", j);
    return j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) r.typeMismatch("Bool", j);
    return j.get_ref<const Json::boolean_t&>();
  } else if constexpr (Integer<T>) {
    return readInteger<T>(j, r);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_number_float()) return static_cast<T>(j.get_ref<const Json::number_float_t&>());
    if (j.is_number_integer()) return static_cast<T>(j.get_ref<const Json::number_integer_t&>());
    if (j.is_number_unsigned()) return static_cast<T>(j.get_ref<const Json::number_unsigned_t&>());
    r.typeMismatch("Double", j);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!j.is_string()) r.typeMismatch("String", j);
    auto bytes = base64Decode(j.get_ref<const std::string&>());
    if (!bytes) r.dataCorrupted("Encountered Data is not valid Base64.");
    return std::move(*bytes);
  } else if constexpr (std::is_same_v<T, Json>) {
    return j;
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) return std::nullopt;
    return readValue<typename T::value_type>(j, r);
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if (!j.is_array()) r.typeMismatch("Array<Any>", j);
    T out;
    out.reserve(j.size());
    std::size_t i = 0;
    for (const auto& e : j) {
      Reader::Step step(r, PathItem::position(i++));
      if constexpr (!IsOptional<E>::value && !std::is_same_v<E, Json>) {
        if (e.is_null()) r.valueNotFound(expectedName<E>());
      }
      out.push_back(readValue<E>(e, r));
    }
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    using E = typename T::mapped_type;
    if (!j.is_object()) r.typeMismatch("Dictionary<String, Any>", j);
    T out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      Reader::Step step(r, PathItem::member(it.key()));
      if constexpr (!IsOptional<E>::value && !std::is_same_v<E, Json>) {
        if (it->is_null()) r.valueNotFound(expectedName<E>());
      }
      out.emplace(it.key(), readValue<E>(*it, r));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON form: give it a field table or readJSON/writeJSON");
  }
}

template <class T, class M>
void readField(const Field<T, M>& f, const RecordRules& rules, const Json& obj, T& out, Reader& r) {
  const auto it = obj.find(f.name);
  const bool missing = it == obj.end();
  if constexpr (IsOptional<M>::value) {
    if (missing) return;
    if (it->is_null()) {
      if (rules.nullIsAbsent) return;
      Reader::Step step(r, PathItem::member(f.name));
      r.valueNotFound(expectedName<typename M::value_type>());
    }
  } else {
    const bool emptyOk =
        f.defaultWhenMissing ||
        (kIsCollection<M> && (f.empty == EmptyPolicy::omit || (f.empty == EmptyPolicy::family && rules.omitEmptyLists)));
    if (missing || it->is_null()) {
      if (emptyOk) return;
      if (missing) r.keyNotFound(f.name);
      Reader::Step step(r, PathItem::member(f.name));
      r.valueNotFound(expectedName<M>());
    }
  }
  Reader::Step step(r, PathItem::member(f.name));
  out.*(f.member) = readValue<M>(*it, r);
}

template <class T>
T readRecord(const Json& j, Reader& r) {
  static_assert(std::is_default_constructible_v<T>, "records are read into a default-constructed value");
  constexpr const auto& table = kRecordTable<T>;
  if (!j.is_object()) r.typeMismatch("Dictionary<String, Any>", j);
  T out{};
  std::apply([&](const auto&... f) { (readField(f, table.rules, j, out, r), ...); }, table.fields);
  if (table.rules.refuseUnknownKeys) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const bool known = std::apply([&](const auto&... f) { return ((f.name == it.key()) || ...); }, table.fields);
      if (!known) {
        Reader::Step step(r, PathItem::member(it.key()));
        r.dataCorrupted("Unknown key \"" + it.key() + "\".");
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

template <class T>
Json writeRecord(const T& v, Writer& w);

template <class T>
Json writeValue(const T& v, Writer& w) {
  if constexpr (CustomJSON<T>) {
    return writeJSON(v, w);
  } else if constexpr (Record<T>) {
    return writeRecord(v, w);
  } else if constexpr (TabledEnum<T>) {
    return Json(std::string(enumText(v)));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!unicode::isValidUTF8(v)) w.fail("The text is not valid UTF-8.");
    return Json(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) return Json(static_cast<std::int64_t>(v));
    else return Json(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) w.fail(std::string("Unable to encode ") + (std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf")) + " directly in JSON.");
    return Json(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return Json(base64Encode(v));
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return Json(nullptr);
    return writeValue(*v, w);
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::array();
    std::size_t i = 0;
    for (const auto& e : v) {
      Writer::Step step(w, PathItem::position(i++));
      out.push_back(writeValue(e, w));
    }
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    Json out = Json::object();
    for (const auto& [k, e] : v) {
      if (!unicode::isValidUTF8(k)) w.fail("A key is not valid UTF-8.");
      Writer::Step step(w, PathItem::member(k));
      out[k] = writeValue(e, w);
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON form: give it a field table or readJSON/writeJSON");
  }
}

template <class T, class M>
void writeField(const Field<T, M>& f, const RecordRules& rules, const T& v, Json& out, Writer& w) {
  const M& m = v.*(f.member);
  if constexpr (IsOptional<M>::value) {
    if (!m) return;
  } else if constexpr (kIsCollection<M>) {
    const bool omit = f.empty == EmptyPolicy::omit || (f.empty == EmptyPolicy::family && rules.omitEmptyLists);
    if (omit && m.empty()) return;
  }
  Writer::Step step(w, PathItem::member(f.name));
  out[std::string(f.name)] = writeValue(m, w);
}

template <class T>
Json writeRecord(const T& v, Writer& w) {
  constexpr const auto& table = kRecordTable<T>;
  Json out = Json::object();
  std::apply([&](const auto&... f) { (writeField(f, table.rules, v, out, w), ...); }, table.fields);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Hashing, consistent with the records' defaulted equality

inline std::size_t hashMix(std::size_t seed, std::size_t v) {
  // 64-bit mix (from splitmix64), so neighbouring values spread well.
  std::uint64_t x = static_cast<std::uint64_t>(seed) ^ (static_cast<std::uint64_t>(v) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

template <class T>
std::size_t hashOf(const T& v) {
  // A record whose equality is not member-wise (canonically equal texts, say) hashes itself
  // through `ownHash`, found by argument-dependent lookup.
  if constexpr (requires { { ownHash(v) } -> std::convertible_to<std::size_t>; }) {
    return ownHash(v);
  } else if constexpr (Record<T>) {
    constexpr const auto& table = kRecordTable<T>;
    std::size_t h = 0x6e696d626172ULL;
    std::apply([&](const auto&... f) { ((h = hashMix(h, hashOf(v.*(f.member)))), ...); }, table.fields);
    return h;
  } else if constexpr (TabledEnum<T>) {
    return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::hash<double>{}(v == 0 ? 0.0 : static_cast<double>(v));  // 0 and -0 are equal
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return std::hash<std::string_view>{}(asText(v));
  } else if constexpr (IsOptional<T>::value) {
    return v ? hashMix(1, hashOf(*v)) : 0;
  } else if constexpr (IsVector<T>::value) {
    std::size_t h = hashMix(0, v.size());
    for (const auto& e : v) h = hashMix(h, hashOf(e));
    return h;
  } else if constexpr (IsStringMap<T>::value) {
    std::size_t h = hashMix(0, v.size());
    for (const auto& [k, e] : v) h = hashMix(h, hashMix(std::hash<std::string>{}(k), hashOf(e)));
    return h;
  } else if constexpr (std::is_same_v<T, Json>) {
    // nlohmann takes 1 and 1.0 (and 0.0 and -0.0) as equal but hashes them apart.
    static_assert(sizeof(T) == 0, "a raw JSON tree has no hash that agrees with its equality; hold a JSONValue or RecordJSON");
  } else if constexpr (requires { std::hash<T>{}(v); }) {
    return std::hash<T>{}(v);  // integers, Booleans, types with a hash of their own
  } else {
    // Never hash a type through its JSON text: equal values may write different texts (0.0 and
    // -0.0), and writing may fail (NaN, text that is not UTF-8).
    static_assert(sizeof(T) == 0, "no hash for this type: give it a std::hash or an ownHash that agrees with its operator==");
  }
}

}  // namespace nimbar::codec

// ---------------------------------------------------------------------------------------------
// Public entry points

namespace nimbar {

// Reads a value from a parsed JSON document; throws codec::DecodeError.
template <class T>
T fromJSON(const codec::Json& j) {
  codec::Reader r;
  return codec::readValue<T>(j, r);
}

// Parses JSON text (at most `maxDepth` levels of nesting) and reads a value from it; throws
// codec::DecodeError, with an empty path when the text is not JSON at all.
codec::Json parseJSON(std::string_view text, std::size_t maxDepth = 512);

// Refuses text nested more than `maxDepth` levels, as parseJSON does, before any parsing.
void checkJSONNesting(std::string_view text, std::size_t maxDepth);

// A type may read itself straight from text, with parseJSON's failures, through
// `T readJSONText(std::type_identity<T>, std::string_view text, std::size_t maxDepth)`: an open
// JSON value does, so a large document is not held twice, as a parsed tree and as the value.
template <class T>
T decodeJSON(std::string_view text, std::size_t maxDepth = 512) {
  if constexpr (requires { readJSONText(std::type_identity<T>{}, text, maxDepth); })
    return readJSONText(std::type_identity<T>{}, text, maxDepth);
  else
    return fromJSON<T>(parseJSON(text, maxDepth));
}

// Writes a value's JSON form; throws codec::EncodeError for non-finite numbers and non-UTF-8 text.
template <class T>
codec::Json toJSON(const T& v) {
  codec::Writer w;
  return codec::writeValue(v, w);
}

// Compact JSON text with keys sorted by their bytes. Throws codec::EncodeError for text that is
// not UTF-8, which only a tree built outside the codec can hold: no replacement character is
// written in its place.
std::string dumpJSON(const codec::Json& j);

template <class T>
std::string encodeJSON(const T& v) {
  return dumpJSON(toJSON(v));
}

// A hash consistent with equality, for unordered containers of records.
struct RecordHash {
  template <class T>
  std::size_t operator()(const T& v) const {
    return codec::hashOf(v);
  }
};

}  // namespace nimbar

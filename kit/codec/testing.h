// Small helpers for tests of records: decoding cases, pairs of values whose equality and hash must
// agree, and a walk that holds every field of a record to its family's rules.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/codec/record.h"

namespace nimbar::codec::testing {

// Whether the text reads as a T.
template <class T>
bool decodes(std::string_view text) {
  try {
    (void)decodeJSON<T>(text);
    return true;
  } catch (const DecodeError&) {
    return false;
  }
}

// The decoding failure's text ("<path>: <description>"), or "" when the text reads.
template <class T>
std::string decodeFailure(std::string_view text) {
  try {
    (void)decodeJSON<T>(text);
    return "";
  } catch (const DecodeError& e) {
    return e.what();
  }
}

// Two values and what equality must say of them. Pairs that must be equal show that the hash
// agrees; pairs kept apart show that the table means what it says (and that hashing them works).
template <class T>
struct EqualityCase {
  std::string_view name;
  T a;
  T b;
  bool equal;
};

// The names of the cases where equality says otherwise than the case, or where equal values hash
// apart, each with what went wrong; empty when every case holds.
template <class T>
std::vector<std::string> equalityFaults(std::span<const EqualityCase<T>> cases) {
  std::vector<std::string> faults;
  for (const auto& c : cases) {
    const bool equal = c.a == c.b;
    const bool hashesAlike = RecordHash{}(c.a) == RecordHash{}(c.b);
    if (equal != c.equal) faults.push_back(std::string(c.name) + (equal ? ": equal" : ": not equal"));
    else if (equal && !hashesAlike) faults.push_back(std::string(c.name) + ": equal but hashed apart");
  }
  return faults;
}

// ---------------------------------------------------------------------------------------------
// A record's own rules, field by field. `fixture` is a document that reads as T (by default one
// made from the field tables, holding every field whose type has no JSON form of its own); every field it
// holds (in nested records, the first element of a list of records and the first member of a map
// of records too) is changed one at a time, and the result must read or fail as the field's kind
// and its family's switches say: another kind is a type mismatch at the field, null and a missing
// key are absent, refused or the default, an enum text is matched case by case, an integer is
// never a fraction, and an unknown key is refused or passed over. Returns one line per broken
// rule, empty when every field keeps them, and the fields that may not be left out. Fields of a
// type with a JSON form of its own are changed only by removing them.

namespace detail {

template <class T> struct Plain { using type = T; static constexpr bool optional = false; };
template <class T> struct Plain<std::optional<T>> { using type = T; static constexpr bool optional = true; };

// A value of a kind that `V` never reads; null when `V` judges kinds itself.
template <class V>
Json otherKind() {
  if constexpr (CustomJSON<V> || std::is_same_v<V, Json>) return Json();
  else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, Bytes> || TabledEnum<V> || std::is_same_v<V, bool>)
    return Json(1);
  else if constexpr (Integer<V> || std::is_floating_point_v<V>) return Json("1");
  else if constexpr (IsVector<V>::value) return Json::object();
  else return Json::array();  // records and maps
}

// A value of every field that can be made without knowing the type's own rules: one element in
// each list and map, the first case of an enum; null for a type with a JSON form of its own.
template <class V>
Json sample() {
  if constexpr (CustomJSON<V> || std::is_same_v<V, Json>) return Json();
  else if constexpr (IsOptional<V>::value) return sample<typename V::value_type>();
  else if constexpr (TabledEnum<V>) return Json(std::string(enumText(enumCases<V>()[0])));
  else if constexpr (std::is_same_v<V, std::string>) return Json("x");
  else if constexpr (std::is_same_v<V, Bytes>) return Json("eA==");
  else if constexpr (std::is_same_v<V, bool>) return Json(true);
  else if constexpr (Integer<V>) return Json(1);
  else if constexpr (std::is_floating_point_v<V>) return Json(1.5);
  else if constexpr (IsVector<V>::value) {
    Json e = sample<typename V::value_type>();
    return e.is_null() ? Json::array() : Json::array({std::move(e)});
  } else if constexpr (IsStringMap<V>::value) {
    Json out = Json::object();
    if (Json e = sample<typename V::mapped_type>(); !e.is_null()) out["k"] = std::move(e);
    return out;
  } else {
    Json out = Json::object();
    std::apply([&](const auto&... f) {
      ((void)[&] {
        if (Json e = sample<typename std::decay_t<decltype(f)>::Member>(); !e.is_null()) out[std::string(f.name)] = std::move(e);
      }(), ...);
    }, kRecordTable<V>.fields);
    return out;
  }
}

template <class Root>
class RuleWalk {
 public:
  explicit RuleWalk(Json fixture) : fixture_(std::move(fixture)) {}

  std::vector<std::string> faults;
  std::vector<std::string> required;  // fields that must be present

  template <class T>
  void record(const CodingPath& at) {
    constexpr const auto& table = kRecordTable<T>;
    const Json& node = fixture_.at(pointer(at));
    std::apply([&](const auto&... f) { (field(f, table.rules, node, at), ...); }, table.fields);
    auto unknown = at;
    unknown.push_back(PathItem::member("zzUnknownKey"));
    expect(unknown, Json(1), table.rules.refuseUnknownKeys ? failAt(DecodeFailure::dataCorrupted, unknown) : reads());
  }

 private:
  struct Outcome {
    bool reads = true;
    DecodeFailure failure = DecodeFailure::dataCorrupted;
    std::string path;
  };
  static Outcome reads() { return {}; }
  static Outcome failAt(DecodeFailure failure, const CodingPath& path) { return {false, failure, pathText(path)}; }

  static Json::json_pointer pointer(const CodingPath& path) {
    Json::json_pointer p;
    for (const auto& item : path) p /= item.key;  // json_pointer escapes "/" and "~"
    return p;
  }

  // Reads the fixture with the value at `at` replaced (nullopt: removed) and compares.
  void expect(const CodingPath& at, std::optional<Json> value, const Outcome& want) {
    Json changed = fixture_;
    if (value) changed[pointer(at)] = std::move(*value);
    else changed[pointer(at).parent_pointer()].erase(at.back().key);
    Outcome got;
    try {
      (void)fromJSON<Root>(changed);
    } catch (const DecodeError& e) {
      got = {false, e.failure(), e.pathText()};
    }
    if (got.reads == want.reads && (got.reads || (got.failure == want.failure && got.path == want.path))) return;
    const auto text = [](const Outcome& o) {
      return o.reads ? std::string("reads") : std::string(decodeFailureName(o.failure)) + " at \"" + o.path + "\"";
    };
    faults.push_back(pathText(at) + " set to " + (value ? changed[pointer(at)].dump() : "nothing") + ": " + text(got) +
                     ", expected " + text(want));
  }

  template <class T, class M>
  void field(const Field<T, M>& f, const RecordRules& rules, const Json& node, const CodingPath& parent) {
    const auto it = node.find(f.name);
    if (it == node.end()) return;
    using V = typename Plain<M>::type;
    constexpr bool optional = Plain<M>::optional;
    auto at = parent;
    at.push_back(PathItem::member(f.name));
    const bool emptyOk = f.defaultWhenMissing ||
        (kIsCollection<M> && (f.empty == EmptyPolicy::omit || (f.empty == EmptyPolicy::family && rules.omitEmptyLists)));
    const Json current = *it;

    if (!optional && !emptyOk) required.push_back(pathText(at));
    expect(at, std::nullopt, optional || emptyOk ? reads() : failAt(DecodeFailure::keyNotFound, parent));
    expect(at, Json(), (optional && rules.nullIsAbsent) || (!optional && emptyOk) ? reads() : failAt(DecodeFailure::valueNotFound, at));
    if (const Json other = otherKind<V>(); !other.is_null()) expect(at, other, failAt(DecodeFailure::typeMismatch, at));
    if constexpr (TabledEnum<V> && !CustomJSON<V>) {
      std::string text = current.get<std::string>();
      if (!text.empty()) {
        const char c = text[0];
        text[0] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (text[0] != c) expect(at, Json(text), failAt(DecodeFailure::dataCorrupted, at));
      }
    } else if constexpr (Integer<V>) {
      expect(at, Json(0.5), failAt(DecodeFailure::dataCorrupted, at));
    } else if constexpr (Record<V> && !CustomJSON<V>) {
      record<V>(at);
    } else if constexpr (IsVector<V>::value && !std::is_same_v<V, Bytes>) {
      elements<typename V::value_type>(at, PathItem::position(0), current.is_array() && !current.empty());
    } else if constexpr (IsStringMap<V>::value) {
      if (current.is_object() && !current.empty())
        elements<typename V::mapped_type>(at, PathItem::member(current.begin().key()), true);
    }
  }

  // The first element of a list or map: another kind fails at it, null too unless it may be absent.
  template <class E>
  void elements(const CodingPath& parent, PathItem first, bool present) {
    if (!present) return;
    auto at = parent;
    at.push_back(std::move(first));
    using V = typename Plain<E>::type;
    if constexpr (!std::is_same_v<E, Json>)
      expect(at, Json(), Plain<E>::optional ? reads() : failAt(DecodeFailure::valueNotFound, at));
    if (const Json other = otherKind<V>(); !other.is_null()) expect(at, other, failAt(DecodeFailure::typeMismatch, at));
    if constexpr (Record<V> && !CustomJSON<V>) record<V>(at);
  }

  Json fixture_;
};

}  // namespace detail

struct RuleReport {
  std::vector<std::string> faults;    // "<path> set to <value>: <what happened>, expected <what>"
  std::vector<std::string> required;  // paths of the fields that may not be left out
};

template <Record T>
RuleReport recordRules(const Json& fixture = detail::sample<T>()) {
  try {
    (void)fromJSON<T>(fixture);
  } catch (const DecodeError& e) {
    return {{std::string("the fixture does not read: ") + e.what()}, {}};
  }
  detail::RuleWalk<T> walk(fixture);
  walk.template record<T>({});
  return {std::move(walk.faults), std::move(walk.required)};
}

}  // namespace nimbar::codec::testing

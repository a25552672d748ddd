// Shared machinery of the two control message sets: picking a case by its wire type name, naming
// a case, and the shell around every case (how a refusal names the message, how the payload is
// laid out). Each case type carries `static constexpr std::string_view typeName`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/foundation/json_value.h"
#include "kit/guest/wire_check.h"
#include "kit/guest/wire_json.h"

namespace nimbar::wire {

// The case whose typeName equals `type`, made by `make(std::type_identity<T>{})`; nothing when no
// case has that name.
template <class Case, class Make>
std::optional<Case> makeCase(std::string_view type, Make&& make) {
  std::optional<Case> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((type == std::variant_alternative_t<I, Case>::typeName
                ? (out.emplace(std::in_place_index<I>, make(std::type_identity<std::variant_alternative_t<I, Case>>{})),
                   true)
                : false) ||
           ...);
  }(std::make_index_sequence<std::variant_size_v<Case>>{});
  return out;
}

template <class Case>
std::string_view typeNameOf(const Case& c) {
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::typeName; }, c);
}

// The case that `doc`'s type names, read by `read(std::type_identity<T>{})`; an unknown type is
// refused under `context`.
template <class Case, class Read>
Case readCase(const WireJSON::Message& doc, std::string_view context, Read&& read) {
  auto out = makeCase<Case>(doc.type, std::forward<Read>(read));
  if (!out) throw WireJSON::unknownType(doc.type, context);
  return std::move(*out);
}

// Runs `check(message, checker)` on the case, with refusals naming "<context>, <type>".
template <class Case, class Check>
void checkCase(const Case& c, std::string_view context, Check&& check) {
  const WireCheck checker(std::string(context) + ", " + std::string(typeNameOf(c)));
  std::visit([&](const auto& m) { check(m, checker); }, c);
}

// Canonical JSON of the case: its "type" beside the members that `write(message, object)` adds.
template <class Case, class Write>
std::string payloadOf(const Case& c, Write&& write) {
  JSONValue::Object object;
  object.emplace("type", std::string(typeNameOf(c)));
  std::visit([&](const auto& m) { write(m, object); }, c);
  return WireJSON::encode(JSONValue(std::move(object)));
}

}  // namespace nimbar::wire

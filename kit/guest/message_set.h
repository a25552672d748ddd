// Shared machinery of the two control message sets: picking a case by its wire type name and
// naming a case. Each case type carries `static constexpr std::string_view typeName`.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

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

}  // namespace nimbar::wire

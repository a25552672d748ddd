// Raw-text tables for enumerations. An enumeration declares its table once, next to the type, as
//
//   constexpr auto enumOf(std::type_identity<RunState>) {
//     using enum RunState;
//     return codec::enumeration<RunState>("RunState", {{queued, "queued"}, {running, "running"}});
//   }
//
// and gets exact, case-sensitive text conversion, the list of all cases in declared order, and
// JSON reading and writing through the record codec.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace nimbar::codec {

template <class E>
struct EnumCase {
  E value;
  std::string_view text;
};

template <class E, std::size_t N>
struct EnumTable {
  std::string_view name;  // the type's name, used in decoding failures
  std::array<EnumCase<E>, N> cases;

  constexpr std::optional<E> from(std::string_view text) const {
    for (const auto& c : cases)
      if (c.text == text) return c.value;
    return std::nullopt;
  }
  constexpr std::string_view text(E value) const {
    for (const auto& c : cases)
      if (c.value == value) return c.text;
    return {};
  }
  constexpr std::array<E, N> all() const {
    std::array<E, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = cases[i].value;
    return out;
  }
};

template <class E, std::size_t N>
constexpr EnumTable<E, N> enumeration(std::string_view name, const EnumCase<E> (&cases)[N]) {
  EnumTable<E, N> t{name, {}};
  for (std::size_t i = 0; i < N; ++i) t.cases[i] = cases[i];
  return t;
}

template <class E>
concept TabledEnum = std::is_enum_v<E> && requires { enumOf(std::type_identity<E>{}); };

template <TabledEnum E>
inline constexpr auto kEnumTable = enumOf(std::type_identity<E>{});

}  // namespace nimbar::codec

namespace nimbar {

// The raw text of a case.
template <codec::TabledEnum E>
constexpr std::string_view enumText(E value) {
  return codec::kEnumTable<E>.text(value);
}

// The case whose raw text equals `text` exactly, or nothing.
template <codec::TabledEnum E>
constexpr std::optional<E> enumFrom(std::string_view text) {
  return codec::kEnumTable<E>.from(text);
}

// Every case, in declared order.
template <codec::TabledEnum E>
constexpr auto enumCases() {
  return codec::kEnumTable<E>.all();
}

}  // namespace nimbar

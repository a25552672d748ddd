// The C++ types the codec reads and writes as JSON integers: every integral type but bool and
// char, which have JSON forms of their own.
#pragma once

#include <type_traits>

namespace nimbar::codec {

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

}  // namespace nimbar::codec

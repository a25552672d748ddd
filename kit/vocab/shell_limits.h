// Bounds of a shell terminal's size, shared by every call that opens a shell.
#pragma once

#include <cstdint>
#include <string_view>

namespace nimbar::ShellLimits {

// The closed range within which rows and columns must lie.
inline constexpr std::int64_t dimensionMin = 1;
inline constexpr std::int64_t dimensionMax = 1000;
inline constexpr std::string_view sizeMessage = "A shell terminal needs 1 to 1000 rows and 1 to 1000 columns.";

constexpr bool inDimension(std::int64_t value) { return value >= dimensionMin && value <= dimensionMax; }

// The check of every call that opens a shell: rows, then columns, must lie in the range, else a
// NimbarError invalidState with `sizeMessage`. A size that passes is used as given, never clamped.
void checkSize(std::int64_t rows, std::int64_t columns);

}  // namespace nimbar::ShellLimits

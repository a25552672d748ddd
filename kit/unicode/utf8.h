// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbar::unicode {

bool isValidUTF8(std::string_view text) noexcept;

// Offset of the first byte that is not part of a valid sequence, or nothing when all is valid.
std::optional<std::size_t> firstInvalidUTF8(std::string_view text) noexcept;

// Decodes one scalar starting at `pos` of valid UTF-8 and advances `pos` past it.
char32_t nextScalar(std::string_view text, std::size_t& pos) noexcept;

void appendUTF8(std::string& out, char32_t scalar);

}  // namespace nimbar::unicode

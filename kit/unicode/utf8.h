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

// Appends the UTF-8 form of `scalar`; a surrogate or a value above U+10FFFF has none and is
// written as U+FFFD, so the output stays valid UTF-8.
void appendUTF8(std::string& out, char32_t scalar);

// The scalars of `text`, or nothing when it is not valid UTF-8.
std::optional<std::u32string> decodeUTF8(std::string_view text);

std::string encodeUTF8(std::u32string_view scalars);

// `text` with each ill-formed sequence (its maximal subpart, as the Unicode standard counts it)
// replaced by U+FFFD; valid UTF-8 comes back unchanged.
std::string replacingInvalidUTF8(std::string_view text);

// Appends `text` as printable UTF-8 that cannot break a line: a byte that is not valid UTF-8, a
// C0 control or DEL becomes "\xNN" (line feed "\n", tab "\t"), a backslash "\\" and, with
// `escapeQuote`, a double quote "\"". For log lines and messages that quote outside text.
void appendEscaped(std::string& out, std::string_view text, bool escapeQuote = false);

}  // namespace nimbar::unicode

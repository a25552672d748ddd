// How the whole YAML reading chain counts lines and columns, and how deep settings may nest.
// Columns count Unicode scalars; LF, CR, NEL, LS and PS break lines, and CR LF is one break.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nimbar::config {

struct TextPosition {
  std::int64_t line = 1;
  std::int64_t column = 1;
  bool operator==(const TextPosition&) const = default;
};

namespace yaml_text {

inline constexpr int maximumDepth = 64;

constexpr bool isLineBreak(char32_t c) noexcept {
  return c == U'\n' || c == U'\r' || c == U'\u0085' || c == U'\u2028' || c == U'\u2029';
}

// Walks scalars one at a time; `advance` gives the position of the scalar that follows.
class PositionCounter {
 public:
  void advance(char32_t c) noexcept {
    if (isLineBreak(c)) {
      if (!(c == U'\n' && previous_ == U'\r')) ++at_.line;
      at_.column = 1;
    } else {
      ++at_.column;
    }
    previous_ = c;
  }
  TextPosition position() const noexcept { return at_; }

 private:
  TextPosition at_;
  char32_t previous_ = 0;
};

// Decodes one scalar at `pos` and advances past it; an ill-formed byte counts as one scalar
// (U+FFFD), so any bytes can be walked.
char32_t nextScalarLenient(std::string_view text, std::size_t& pos) noexcept;

TextPosition positionAfter(std::u32string_view scalars) noexcept;
TextPosition positionAfterUTF8(std::string_view text) noexcept;
// The position of the character that begins at byte `offset` (the end when beyond it).
TextPosition positionOfByte(std::size_t offset, std::string_view bytes) noexcept;

}  // namespace yaml_text
}  // namespace nimbar::config

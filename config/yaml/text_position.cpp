#include "config/yaml/text_position.h"

#include <algorithm>

namespace nimbar::config::yaml_text {

char32_t nextScalarLenient(std::string_view text, std::size_t& pos) noexcept {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0Fu;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07u;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    ++pos;
    return U'\uFFFD';
  }
  if (text.size() - pos < length) {
    ++pos;
    return U'\uFFFD';
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    const unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) {
      ++pos;
      return U'\uFFFD';
    }
    value = (value << 6) | (b & 0x3Fu);
  }
  pos += length;
  return value;
}

TextPosition positionAfter(std::u32string_view scalars) noexcept {
  PositionCounter counter;
  for (char32_t c : scalars) counter.advance(c);
  return counter.position();
}

TextPosition positionAfterUTF8(std::string_view text) noexcept {
  PositionCounter counter;
  std::size_t pos = 0;
  while (pos < text.size()) counter.advance(nextScalarLenient(text, pos));
  return counter.position();
}

TextPosition positionOfByte(std::size_t offset, std::string_view bytes) noexcept {
  return positionAfterUTF8(bytes.substr(0, std::min(offset, bytes.size())));
}

}  // namespace nimbar::config::yaml_text

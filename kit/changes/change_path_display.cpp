#include "kit/changes/change_path_display.h"

#include <cstddef>
#include <cstdint>

#include "kit/unicode/utf8.h"

namespace nimbar {

namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 when the byte there starts none.
std::size_t validSequenceAt(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  const std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || text.size() - pos < n || !unicode::isValidUTF8(text.substr(pos, n))) return 0;
  return n;
}

void appendEscape(std::string& out, char32_t scalar) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string digits;
  auto v = static_cast<std::uint32_t>(scalar);
  do {
    digits.insert(digits.begin(), kDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  out += "\\u{";
  out += digits;
  out += '}';
}

}  // namespace

bool ChangePathDisplay::isHidden(char32_t s) {
  return s <= 0x1F || (s >= 0x7F && s <= 0x9F) || s == 0x061C || (s >= 0x200B && s <= 0x200F) ||
         (s >= 0x202A && s <= 0x202E) || s == 0x2060 || (s >= 0x2066 && s <= 0x2069) || s == 0xFEFF;
}

std::string ChangePathDisplay::display(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t pos = 0; pos < path.size();) {
    const std::size_t n = validSequenceAt(path, pos);
    if (n == 0) {
      // A byte that is not UTF-8 cannot be shown as text: it shows as the replacement character.
      unicode::appendUTF8(out, U'\uFFFD');
      ++pos;
      continue;
    }
    std::size_t next = pos;
    const char32_t scalar = unicode::nextScalar(path, next);
    if (isHidden(scalar)) appendEscape(out, scalar);
    else if (scalar == U'\\') out += "\\\\";
    else out.append(path.substr(pos, n));
    pos += n;
  }
  return out;
}

}  // namespace nimbar

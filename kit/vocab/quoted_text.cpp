#include "kit/vocab/quoted_text.h"

#include <cstddef>
#include <cstdio>
#include <optional>

#include "kit/unicode/utf8.h"

namespace nimbar {

namespace {

constexpr std::size_t kMaxScalars = 64;

void appendEscaped(std::string& out, char32_t c) {
  switch (c) {
    case U'"': out += "\\\""; return;
    case U'\\': out += "\\\\"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    default: break;
  }
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    out += buf;
    return;
  }
  unicode::appendUTF8(out, c);
}

}  // namespace

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  std::size_t count = 0;
  // End of the valid stretch that starts at `pos`.
  std::size_t validEnd = 0;
  auto refresh = [&] {
    const auto bad = unicode::firstInvalidUTF8(text.substr(pos));
    validEnd = bad ? pos + *bad : text.size();
  };
  refresh();
  while (pos < text.size() && count < kMaxScalars) {
    if (pos == validEnd) {
      appendEscaped(out, U'\uFFFD');
      ++pos;
      refresh();
    } else {
      appendEscaped(out, unicode::nextScalar(text, pos));
    }
    ++count;
  }
  out += '"';
  if (pos < text.size()) out += "...";
  return out;
}

}  // namespace nimbar

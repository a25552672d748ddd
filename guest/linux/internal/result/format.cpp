#include "guest/linux/internal/result/format.h"

#include <optional>

#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

namespace nimbar::guest::result {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xf]);
}

// The length of the valid UTF-8 sequence at `pos`, or nothing when the byte there starts none.
std::optional<std::size_t> sequenceAt(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t len = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (len == 0 || pos + len > text.size()) return std::nullopt;
  if (unicode::firstInvalidUTF8(text.substr(pos, len))) return std::nullopt;
  return len;
}

bool printable(char32_t c) {
  if (c == U' ') return true;
  switch (unicode::majorClass(unicode::generalCategory(c))) {
    case 'L': case 'M': case 'N': case 'P': case 'S': return true;
    default: return false;
  }
}

// Appends the fraction digits of v / 10^prec without trailing zeros (".25"), and returns v's
// whole part.
std::uint64_t fraction(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool any = false;
  for (int i = 0; i < prec; ++i) {
    const auto d = static_cast<char>('0' + v % 10);
    any = any || d != '0';
    if (any) digits.insert(digits.begin(), d);
    v /= 10;
  }
  if (any) out += "." + digits;
  return v;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const auto len = sequenceAt(text, pos);
    if (!len) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[pos]), 2);
      ++pos;
      continue;
    }
    std::size_t p = pos;
    const char32_t c = unicode::nextScalar(text, p);
    if (c == U'"' || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (printable(c)) {
      out.append(text.substr(pos, *len));
    } else {
      switch (c) {
        case U'\a': out += "\\a"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\v': out += "\\v"; break;
        default:
          if (c < U' ' || c == 0x7f) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
    pos += *len;
  }
  out.push_back('"');
  return out;
}

std::string octal(std::uint64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  return digits == "0" ? digits : "0" + digits;
}

std::string hex(std::uint64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return digits;
}

std::string duration(std::chrono::nanoseconds value) {
  const std::int64_t n = value.count();
  // The magnitude as unsigned, so the most negative value has one too.
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    // Below a second: the largest unit that keeps the whole part non-zero.
    int prec = 0;
    std::string unit;
    if (u < 1'000) {
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    const auto whole = fraction(frac, u, prec);
    out = std::to_string(whole) + frac + unit;
  } else {
    std::string frac;
    auto secs = fraction(frac, u, 9);
    const auto hours = secs / 3600;
    const auto minutes = (secs / 60) % 60;
    secs %= 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += std::to_string(secs) + frac + "s";
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace nimbar::guest::result

#include "kit/foundation/canonical_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace nimbar::CanonicalJSON {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// A growable byte buffer written through a raw pointer: the writer reserves room for the worst
// case of each piece once and then stores without further checks.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { std::free(data_); }

  // Room for `n` more bytes; returns where they go.
  char* reserve(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_ + size_;
  }
  void commit(char* end) { size_ = static_cast<std::size_t>(end - data_); }
  void put(char c) { *reserve(1) = c; ++size_; }
  void put(std::string_view s) {
    char* p = reserve(s.size());
    std::memcpy(p, s.data(), s.size());
    size_ += s.size();
  }
  std::string take() const { return std::string(data_, size_); }

 private:
  void grow(std::size_t n) {
    std::size_t wanted = capacity_ < 256 ? 256 : capacity_ * 2;
    while (wanted - size_ < n) {
      if (wanted > (SIZE_MAX >> 1)) throw std::bad_alloc();
      wanted *= 2;
    }
    auto* grown = static_cast<char*>(std::realloc(data_, wanted));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    capacity_ = wanted;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// For each byte: 0 when it is copied as it stands, 'u' for the hexadecimal escape, '8' for the
// lead of a multi-byte sequence, else the letter written after a backslash.
constexpr std::array<char, 256> kByteClass = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = '8';
  return t;
}();

// Length of the valid UTF-8 sequence at `p` (lead byte >= 0x80), or 0 when it is not valid:
// shortest forms only, no surrogates, nothing above U+10FFFF.
std::size_t sequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return len;
}

// Input bytes escaped per reservation: a long text reserves room for its worst case a piece at a
// time, not six times its whole length at once (a 16 MiB text reserved 96 MiB).
constexpr std::size_t kStringPiece = 64 * 1024;

// True when none of the eight bytes of `w` needs an escape or a UTF-8 check: all are ASCII,
// none is a control character, a quote or a backslash. Long texts (base64 payloads above all)
// are almost wholly such words, which are then copied eight bytes at a time.
inline bool plainWord(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto hasZero = [](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  if ((w & highs) != 0) return false;
  if ((((w - ones * 0x20) & ~w) & highs) != 0) return false;  // a byte below 0x20 (all bytes are ASCII)
  return !hasZero(w ^ (ones * '"')) && !hasZero(w ^ (ones * '\\'));
}

// Writes `text` quoted and escaped; false when it is not valid UTF-8 (checked only when asked).
bool appendString(std::string_view text, Output& out, bool checkUTF8) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  bool first = true;
  do {
    const auto* const pieceEnd = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), kStringPiece);
    // Worst case: every byte a six-character escape, the quotes, and a multi-byte sequence that
    // runs up to three bytes past the piece.
    char* o = out.reserve(static_cast<std::size_t>(pieceEnd - p) * 6 + 5);
    if (first) *o++ = '"';
    first = false;
    while (p < pieceEnd) {
      std::uint64_t word;
      if (pieceEnd - p >= 8 && (std::memcpy(&word, p, 8), plainWord(word))) {
        std::memcpy(o, p, 8);
        o += 8;
        p += 8;
        continue;
      }
      const unsigned char c = *p;
      const char cls = kByteClass[c];
      if (cls == 0) {
        *o++ = static_cast<char>(c);
        ++p;
      } else if (cls == '8') {
        std::size_t len = 1;
        if (checkUTF8) {
          len = sequenceLength(p, end);
          if (len == 0) return false;
        }
        for (std::size_t k = 0; k < len; ++k) *o++ = static_cast<char>(p[k]);
        p += len;
      } else if (cls == 'u') {
        const char hex[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0x0F]};
        std::memcpy(o, hex, sizeof hex);
        o += sizeof hex;
        ++p;
      } else {
        *o++ = '\\';
        *o++ = cls;
        ++p;
      }
    }
    if (p >= end) *o++ = '"';
    out.commit(o);
  } while (p < end);
  return true;
}

// Text that is not UTF-8 has no canonical form; writing it with replacement characters would
// give two different values the same bytes and the same hash.
void appendCheckedString(std::string_view text, Output& out) {
  if (!appendString(text, out, true))
    throw NimbarError(NimbarError::Code::internal, "JSON cannot hold text that is not valid UTF-8.");
}

[[noreturn]] void unexpectedText(std::string_view text) {
  throw NimbarError(NimbarError::Code::internal, "Unexpected number text \"" + std::string(text) + "\".");
}

// The decimal digits and point position of a positive double's shortest round-trip text:
// value = 0.<digits> x 10^point, no leading or trailing zero.
struct ShortestDigits {
  std::array<char, 40> digits{};
  int count = 0;
  int point = 0;
};

ShortestDigits shortestDigits(std::string_view text) {
  std::size_t e = 0;
  while (e < text.size() && text[e] != 'e' && text[e] != 'E') ++e;
  const std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  if (e < text.size()) {
    std::string_view ex = text.substr(e + 1);
    bool negative = false;
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
      negative = ex[0] == '-';
      ex.remove_prefix(1);
    }
    if (ex.empty() || ex.size() > 4) unexpectedText(text);
    for (const char c : ex) {
      if (c < '0' || c > '9') unexpectedText(text);
      exponent = exponent * 10 + (c - '0');
    }
    if (negative) exponent = -exponent;
  }
  ShortestDigits s;
  if (mantissa.size() > s.digits.size()) unexpectedText(text);
  int integerDigits = -1;
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    const char c = mantissa[i];
    if (c == '.' && integerDigits < 0) {
      integerDigits = s.count;
    } else {
      if (c < '0' || c > '9') unexpectedText(text);
      s.digits[static_cast<std::size_t>(s.count++)] = c;
    }
  }
  if (integerDigits < 0) integerDigits = s.count;
  s.point = exponent + integerDigits;
  int first = 0;
  while (first < s.count && s.digits[static_cast<std::size_t>(first)] == '0') {
    ++first;
    --s.point;
  }
  int last = s.count;
  while (last > first && s.digits[static_cast<std::size_t>(last - 1)] == '0') --last;
  if (last == first) unexpectedText(text);
  if (first > 0) std::memmove(s.digits.data(), s.digits.data() + first, static_cast<std::size_t>(last - first));
  s.count = last - first;
  return s;
}

void appendNumberTo(double value, Output& out) {
  if (!std::isfinite(value))
    throw NimbarError(NimbarError::Code::internal,
                      std::string("JSON cannot hold ") + (std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf") + ".");
  // The longest text: "-" + 21 digits, or "-0.00000" + 17 digits, or "-d." + 16 digits + "e-324".
  char* o = out.reserve(48);
  if (value == 0) {
    *o++ = '0';
    out.commit(o);
    return;
  }
  // Whole numbers up to 2^53 are their own shortest digits.
  if (std::fabs(value) <= 9007199254740992.0) {
    const auto whole = static_cast<std::int64_t>(value);
    if (static_cast<double>(whole) == value) {
      out.commit(std::to_chars(o, o + 48, whole).ptr);
      return;
    }
  }
  if (value < 0) {
    *o++ = '-';
    value = -value;
  }
  char buffer[40];
  // Scientific form: the fixed form would spell out every digit of large whole numbers.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (r.ec != std::errc()) unexpectedText({});
  const auto s = shortestDigits(std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer)));
  const char* digits = s.digits.data();
  const int k = s.count, n = s.point;
  const auto copy = [&](const char* from, int count) {
    std::memcpy(o, from, static_cast<std::size_t>(count));
    o += count;
  };
  if (k <= n && n <= 21) {
    copy(digits, k);
    std::memset(o, '0', static_cast<std::size_t>(n - k));
    o += n - k;
  } else if (0 < n && n <= 21) {
    copy(digits, n);
    *o++ = '.';
    copy(digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<std::size_t>(-n));
    o += -n;
    copy(digits, k);
  } else {
    *o++ = digits[0];
    if (k > 1) {
      *o++ = '.';
      copy(digits + 1, k - 1);
    }
    *o++ = 'e';
    *o++ = n - 1 >= 0 ? '+' : '-';
    o = std::to_chars(o, o + 8, n - 1 >= 0 ? n - 1 : 1 - n).ptr;
  }
  out.commit(o);
}

void write(const JSONValue& value, Output& out) {
  switch (value.kind()) {
    case JSONValue::Kind::null: out.put("null"); return;
    case JSONValue::Kind::boolean: out.put(*value.boolValue() ? "true" : "false"); return;
    case JSONValue::Kind::number: appendNumberTo(*value.numberValue(), out); return;
    case JSONValue::Kind::string: appendCheckedString(*value.stringValue(), out); return;
    case JSONValue::Kind::array: {
      out.put('[');
      bool first = true;
      for (const auto& e : *value.arrayValue()) {
        if (!first) out.put(',');
        first = false;
        write(e, out);
      }
      out.put(']');
      return;
    }
    case JSONValue::Kind::object: {
      // The map already holds its members in canonical key order.
      out.put('{');
      bool first = true;
      for (const auto& [key, member] : *value.objectValue()) {
        if (!first) out.put(',');
        first = false;
        appendCheckedString(key, out);
        out.put(':');
        write(member, out);
      }
      out.put('}');
      return;
    }
  }
}

}  // namespace

std::string formatNumber(double value) {
  Output o;
  appendNumberTo(value, o);
  return o.take();
}

void writeString(std::string_view text, std::string& out) {
  Output o;
  appendString(text, o, false);
  out += o.take();
}

std::string encode(const JSONValue& value) {
  Output out;
  write(value, out);
  return out.take();
}

std::string string(const JSONValue& value) { return encode(value); }

std::string hash(const JSONValue& value) { return ContentHash::sha256Hex(encode(value)); }

namespace detail {

void writeFailed(const std::exception& cause) {
  throw NimbarError(NimbarError::Code::internal, std::string("The value cannot be written as JSON: ") + cause.what());
}

void convertFailed(const codec::DecodeError& cause) {
  throw NimbarError(NimbarError::Code::internal, cause.description());
}

}  // namespace detail

}  // namespace nimbar::CanonicalJSON

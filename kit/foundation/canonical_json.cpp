#include "kit/foundation/canonical_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "kit/unicode/utf8.h"

namespace nimbar::CanonicalJSON {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// For each byte: 0 when it is copied as it stands, else the letter after the backslash ('u' for
// the hexadecimal form).
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Appends the escaped body of `text` (without quotes); true when any byte is above 0x7F.
bool appendEscaped(std::string_view text, std::string& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  unsigned char seen = 0;
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    seen |= c;
    const char escape = kEscapes[c];
    if (escape == 0) continue;
    out.append(run, p);
    run = p + 1;
    if (escape == 'u') {
      const char hex[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0x0F]};
      out.append(hex, sizeof hex);
    } else {
      const char pair[] = {'\\', escape};
      out.append(pair, sizeof pair);
    }
  }
  out.append(run, end);
  return (seen & 0x80) != 0;
}

// Text that is not UTF-8 has no canonical form; writing it with replacement characters would
// give two different values the same bytes and the same hash.
void appendCheckedString(std::string_view text, std::string& out) {
  out += '"';
  if (appendEscaped(text, out) && !unicode::isValidUTF8(text))
    throw NimbarError(NimbarError::Code::internal, "JSON cannot hold text that is not valid UTF-8.");
  out += '"';
}

void write(const JSONValue& value, std::string& out) {
  const auto& storage = value.storage();
  switch (value.kind()) {
    case JSONValue::Kind::null: out.append("null", 4); return;
    case JSONValue::Kind::boolean:
      if (*std::get_if<bool>(&storage)) out.append("true", 4);
      else out.append("false", 5);
      return;
    case JSONValue::Kind::number: appendNumber(*std::get_if<double>(&storage), out); return;
    case JSONValue::Kind::string: appendCheckedString(*std::get_if<std::string>(&storage), out); return;
    case JSONValue::Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : *std::get_if<JSONValue::Array>(&storage)) {
        if (!first) out += ',';
        first = false;
        write(e, out);
      }
      out += ']';
      return;
    }
    case JSONValue::Kind::object: {
      // The map already holds its members in canonical key order.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : *std::get_if<JSONValue::Object>(&storage)) {
        if (!first) out += ',';
        first = false;
        appendCheckedString(key, out);
        out += ':';
        write(member, out);
      }
      out += '}';
      return;
    }
  }
}

// The decimal digits and point position of a positive double's shortest round-trip text:
// value = 0.<digits> x 10^point, no leading or trailing zero.
struct ShortestDigits {
  std::array<char, 40> digits{};
  int count = 0;
  int point = 0;
};

[[noreturn]] void unexpectedText(std::string_view text) {
  throw NimbarError(NimbarError::Code::internal, "Unexpected number text \"" + std::string(text) + "\".");
}

ShortestDigits shortestDigits(std::string_view text) {
  std::string_view mantissa = text;
  int exponent = 0;
  if (const auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = text.substr(0, e);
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
  std::string_view integerPart = mantissa, fractionPart;
  if (const auto dot = mantissa.find('.'); dot != std::string_view::npos) {
    integerPart = mantissa.substr(0, dot);
    fractionPart = mantissa.substr(dot + 1);
  }
  ShortestDigits s;
  if (integerPart.size() + fractionPart.size() > s.digits.size()) unexpectedText(text);
  for (const auto part : {integerPart, fractionPart}) {
    for (const char c : part) {
      if (c < '0' || c > '9') unexpectedText(text);
      s.digits[static_cast<std::size_t>(s.count++)] = c;
    }
  }
  s.point = exponent + static_cast<int>(integerPart.size());
  int first = 0;
  while (first < s.count && s.digits[static_cast<std::size_t>(first)] == '0') {
    ++first;
    --s.point;
  }
  int last = s.count;
  while (last > first && s.digits[static_cast<std::size_t>(last - 1)] == '0') --last;
  if (last == first) unexpectedText(text);
  std::copy(s.digits.begin() + first, s.digits.begin() + last, s.digits.begin());
  s.count = last - first;
  return s;
}

}  // namespace

void appendNumber(double value, std::string& out) {
  if (!std::isfinite(value))
    throw NimbarError(NimbarError::Code::internal,
                      std::string("JSON cannot hold ") + (std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf") + ".");
  if (value == 0) {
    out += '0';
    return;
  }
  char buffer[40];
  // Whole numbers up to 2^53 are their own shortest digits.
  if (std::fabs(value) <= 9007199254740992.0) {
    const auto whole = static_cast<std::int64_t>(value);
    if (static_cast<double>(whole) == value) {
      const auto r = std::to_chars(buffer, buffer + sizeof buffer, whole);
      out.append(buffer, r.ptr);
      return;
    }
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // Scientific form: the fixed form would spell out every digit of large whole numbers.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (r.ec != std::errc()) unexpectedText({});
  const auto s = shortestDigits(std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer)));
  const std::string_view digits(s.digits.data(), static_cast<std::size_t>(s.count));
  const int k = s.count, n = s.point;
  if (k <= n && n <= 21) {
    out.append(digits);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits.substr(0, static_cast<std::size_t>(n)));
    out += '.';
    out.append(digits.substr(static_cast<std::size_t>(n)));
  } else if (-6 < n && n <= 0) {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits);
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    const int e = n - 1 >= 0 ? n - 1 : 1 - n;
    const auto er = std::to_chars(buffer, buffer + sizeof buffer, e);
    out.append(buffer, er.ptr);
  }
}

std::string formatNumber(double value) {
  std::string out;
  appendNumber(value, out);
  return out;
}

void writeString(std::string_view text, std::string& out) {
  out += '"';
  appendEscaped(text, out);
  out += '"';
}

std::string encode(const JSONValue& value) {
  std::string out;
  out.reserve(256);
  write(value, out);
  return out;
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

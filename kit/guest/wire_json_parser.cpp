#include "kit/guest/wire_json_parser.h"

#include <bit>
#include <cstring>
#include <optional>

#include "kit/guest/guest_protocol.h"
#include "kit/guest/guest_wire_error.h"
#include "kit/guest/wire_json.h"
#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

namespace nimbar {

std::string_view kindWord(WireValue::Kind kind) noexcept {
  switch (kind) {
    case WireValue::Kind::boolean: return "a boolean";
    case WireValue::Kind::integer: return "a number";
    case WireValue::Kind::string: return "a string";
    case WireValue::Kind::array: return "a list";
    case WireValue::Kind::object: return "an object";
    case WireValue::Kind::null: return "null";
  }
  return "null";
}

namespace {

// Sixteen bytes at a time: strings of step output are tens of kilobytes of base64, and this scan
// is where a stream of guest messages spends its time.
typedef unsigned char Bytes16 __attribute__((vector_size(16)));
typedef std::uint64_t Words2 __attribute__((vector_size(16)));

inline Bytes16 load16(const char* p) noexcept {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The bytes that end the plain run of a string: a quote, a backslash or a control byte.
inline Bytes16 special16(Bytes16 v) noexcept { return (v == '"') | (v == '\\') | (v < 0x20); }

inline bool none(Bytes16 v) noexcept {
  const auto w = std::bit_cast<Words2>(v);
  return (w[0] | w[1]) == 0;
}

// Whether the 64 bytes at `p` hold no byte that ends the plain run; bytes from 0x80 up are noted
// in `high`.
inline bool plainRun64(const char* p, Bytes16& high) noexcept {
  const Bytes16 a = load16(p), b = load16(p + 16), c = load16(p + 32), d = load16(p + 48);
  high |= a | b | c | d;
  return none(special16(a) | special16(b) | special16(c) | special16(d));
}

inline bool plainRun16(const char* p, Bytes16& high) noexcept {
  const Bytes16 v = load16(p);
  high |= v;
  return none(special16(v));
}

bool anyHigh(const Bytes16& high) noexcept {
  const auto w = std::bit_cast<Words2>(high);
  return ((w[0] | w[1]) & 0x8080808080808080ULL) != 0;
}

bool isASCII(std::string_view s) noexcept {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

void WireJSONParser::fail(std::string_view reason) const {
  std::string detail(reason);
  detail.append(" at byte ").append(std::to_string(index_));
  throw GuestWireError::message(context_, detail);
}

void WireJSONParser::outOfRange(std::size_t start) const {
  throw GuestWireError::message(context_, "a number beyond 2^53 - 1 at byte " + std::to_string(start));
}

void WireJSONParser::skipWhitespace() noexcept {
  while (index_ < bytes_.size()) {
    const char c = bytes_[index_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++index_;
  }
}

WireValue WireJSONParser::parseDocument() {
  WireValue value = parseValue(1);
  skipWhitespace();
  if (!atEnd()) fail("data after the message");
  return value;
}

WireValue WireJSONParser::parseValue(std::int64_t depth) {
  skipWhitespace();
  if (++valueCount_ > GuestLimits::jsonValues) fail("too many values");
  if (atEnd()) fail("the message ends early");
  switch (peek()) {
    case '{': return parseObject(depth);
    case '[': return parseArray(depth);
    case '"': return WireValue(parseString());
    case 't': parseLiteral("true"); return WireValue(true);
    case 'f': parseLiteral("false"); return WireValue(false);
    case 'n': parseLiteral("null"); return WireValue();
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return WireValue(parseInteger());
    default: fail("unexpected character");
  }
}

void WireJSONParser::parseLiteral(std::string_view literal) {
  if (bytes_.substr(index_, literal.size()) != literal) fail("unexpected character");
  index_ += literal.size();
}

WireValue WireJSONParser::parseObject(std::int64_t depth) {
  if (depth > GuestLimits::jsonDepth) fail("nesting too deep");
  ++index_;
  WireValue::Object members;
  skipWhitespace();
  if (!atEnd() && peek() == '}') {
    ++index_;
    return WireValue(std::move(members));
  }
  for (;;) {
    skipWhitespace();
    if (atEnd() || peek() != '"') fail("expected a member name");
    std::string name = parseString();
    skipWhitespace();
    if (atEnd() || peek() != ':') fail("expected \":\"");
    ++index_;
    WireValue value = parseValue(depth + 1);
    // Canonically equivalent names are one name; ASCII is already in composed form.
    std::optional<std::string> composed;
    if (!isASCII(name)) composed = unicode::toNFC(name);
    const std::string& key = composed ? *composed : name;
    if (members.find(key) != members.end()) fail("duplicate member " + WireJSON::quoted(name));
    members.emplace(key, std::move(value));
    skipWhitespace();
    if (atEnd()) fail("the message ends early");
    const unsigned char c = peek();
    ++index_;
    if (c == ',') continue;
    if (c == '}') return WireValue(std::move(members));
    --index_;
    fail("expected \",\" or \"}\"");
  }
}

WireValue WireJSONParser::parseArray(std::int64_t depth) {
  if (depth > GuestLimits::jsonDepth) fail("nesting too deep");
  ++index_;
  WireValue::Array elements;
  skipWhitespace();
  if (!atEnd() && peek() == ']') {
    ++index_;
    return WireValue(std::move(elements));
  }
  for (;;) {
    elements.push_back(parseValue(depth + 1));
    skipWhitespace();
    if (atEnd()) fail("the message ends early");
    const unsigned char c = peek();
    ++index_;
    if (c == ',') continue;
    if (c == ']') return WireValue(std::move(elements));
    --index_;
    fail("expected \",\" or \"]\"");
  }
}

std::string WireJSONParser::parseString() {
  ++index_;  // the opening quote
  const char* const data = bytes_.data();
  const std::size_t size = bytes_.size();
  std::string buffer;
  bool escaped = false;
  Bytes16 high{};
  std::size_t runStart = index_;
  for (;;) {
    while (index_ + 64 <= size && plainRun64(data + index_, high)) index_ += 64;
    while (index_ + 16 <= size && plainRun16(data + index_, high)) index_ += 16;
    if (index_ >= size) fail("a string without its closing quote");
    const auto c = static_cast<unsigned char>(data[index_]);
    if (c == '"') {
      std::string_view run(data + runStart, index_ - runStart);
      ++index_;
      std::string text;
      if (escaped) {
        buffer.append(run);
        text = std::move(buffer);
      } else {
        text.assign(run);
      }
      // Escapes only ever add whole, valid sequences, so raw bytes from 0x80 up are the only way
      // the text can fail to be UTF-8.
      if (anyHigh(high) && !unicode::isValidUTF8(text)) fail("a string that is not valid UTF-8");
      return text;
    }
    if (c == '\\') {
      buffer.append(data + runStart, index_ - runStart);
      escaped = true;
      ++index_;
      parseEscape(buffer);
      runStart = index_;
      continue;
    }
    if (c < 0x20) fail("a control character inside a string");
    high[0] |= c;
    ++index_;
  }
}

void WireJSONParser::parseEscape(std::string& buffer) {
  if (atEnd()) fail("a string without its closing quote");
  const unsigned char letter = peek();
  ++index_;
  switch (letter) {
    case '"': buffer.push_back('"'); return;
    case '\\': buffer.push_back('\\'); return;
    case '/': buffer.push_back('/'); return;
    case 'b': buffer.push_back('\b'); return;
    case 'f': buffer.push_back('\f'); return;
    case 'n': buffer.push_back('\n'); return;
    case 'r': buffer.push_back('\r'); return;
    case 't': buffer.push_back('\t'); return;
    case 'u': break;
    default: fail("an invalid escape");
  }
  const std::uint32_t v = parseHex4();
  char32_t scalar = v;
  if (v >= 0xD800 && v <= 0xDBFF) {
    if (bytes_.size() - index_ < 2 || bytes_[index_] != '\\' || bytes_[index_ + 1] != 'u')
      fail("an unpaired surrogate escape");
    index_ += 2;
    const std::uint32_t w = parseHex4();
    if (w < 0xDC00 || w > 0xDFFF) fail("an unpaired surrogate escape");
    scalar = 0x10000 + (v - 0xD800) * 0x400 + (w - 0xDC00);
  } else if (v >= 0xDC00 && v <= 0xDFFF) {
    fail("an unpaired surrogate escape");
  }
  unicode::appendUTF8(buffer, scalar);
}

std::uint32_t WireJSONParser::parseHex4() {
  if (bytes_.size() - index_ < 4) fail("an invalid escape");
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = peek();
    std::uint32_t digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else fail("an invalid escape");
    value = value * 16 + digit;
    ++index_;
  }
  return value;
}

std::int64_t WireJSONParser::parseInteger() {
  const std::size_t start = index_;
  const bool negative = peek() == '-';
  if (negative) ++index_;
  const std::size_t firstDigit = index_;
  while (!atEnd() && peek() >= '0' && peek() <= '9') ++index_;
  const std::size_t digits = index_ - firstDigit;
  if (digits == 0) fail("a number without digits");
  if (digits >= 2 && bytes_[firstDigit] == '0') fail("a number with a leading zero");
  if (!atEnd() && (peek() == '.' || peek() == 'e' || peek() == 'E'))
    fail("only whole numbers without an exponent are accepted");
  // Sixteen digits cannot overflow 64 bits, so the count is tested before converting.
  if (digits > 16) outOfRange(start);
  std::uint64_t magnitude = 0;
  for (std::size_t i = firstDigit; i < index_; ++i)
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(bytes_[i] - '0');
  if (magnitude > static_cast<std::uint64_t>(GuestLimits::maxSafeInteger)) outOfRange(start);
  const auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

}  // namespace nimbar

#include "kit/gatewaywire/strict_json.h"

#include <algorithm>
#include <charconv>

#include "kit/codec/base64.h"
#include "kit/gatewaywire/gateway_wire_limits.h"
#include "kit/unicode/utf8.h"

namespace nimbar {

namespace {

constexpr bool isDigit(int c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isSpace(std::uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isAttrKey(std::string_view key) noexcept {
  if (key.empty() || key.size() > GatewayWire::maxAttrKeyBytes) return false;
  return std::all_of(key.begin(), key.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string elementPath(std::string_view path, std::size_t i) {
  std::string s(path);
  s.push_back('[');
  s.append(std::to_string(i));
  s.push_back(']');
  return s;
}

}  // namespace

void StrictJSON::fail(GatewayWireError error) {
  if (!error_) error_ = std::move(error);
}

void StrictJSON::invalidJSON() { fail(GatewayWireError::schema("$", "invalid JSON")); }

void StrictJSON::refuse(std::string_view path, std::string_view reason) { fail(GatewayWireError::schema(path, reason)); }

void StrictJSON::skipSpace() noexcept {
  while (index_ < end_ && isSpace(bytes_[index_])) ++index_;
}

int StrictJSON::peek() noexcept {
  skipSpace();
  return index_ < end_ ? bytes_[index_] : -1;
}

bool StrictJSON::literal(std::string_view text) noexcept {
  if (end_ - index_ < text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (bytes_[index_ + i] != static_cast<unsigned char>(text[i])) return false;
  index_ += text.size();
  return true;
}

bool StrictJSON::expectStart(std::string_view path, std::string_view expected, Start start) {
  if (failed()) return false;
  const int c = peek();
  if (c < 0) {
    invalidJSON();
    return false;
  }
  if (c == 'n') {
    if (literal("null"))
      refuse(path, "null refused");
    else
      invalidJSON();
    return false;
  }
  bool accepted = false;
  switch (start) {
    case Start::object: accepted = c == '{'; break;
    case Start::array: accepted = c == '['; break;
    case Start::string: accepted = c == '"'; break;
    case Start::integer: accepted = c == '-' || isDigit(c); break;
    case Start::boolean: accepted = c == 't' || c == 'f'; break;
  }
  if (accepted) return true;
  skipAny();
  std::string reason = "want ";
  reason.append(expected);
  refuse(path, reason);
  return false;
}

bool StrictJSON::enter() {
  if (++depth_ > GatewayWire::maxDepth) {
    fail(GatewayWireError::schema("$", "nesting deeper than " + std::to_string(GatewayWire::maxDepth)));
    return false;
  }
  return true;
}

bool StrictJSON::openObject(std::string_view path) {
  if (!expectStart(path, "an object", Start::object) || !enter()) return false;
  ++index_;
  return true;
}

bool StrictJSON::openArray(std::string_view path) {
  if (!expectStart(path, "an array", Start::array) || !enter()) return false;
  ++index_;
  return true;
}

std::optional<std::string> StrictJSON::nextKey(std::string_view path, bool& first, SeenKeys& seen) {
  if (failed()) return std::nullopt;
  int c = peek();
  if (c < 0) {
    invalidJSON();
    return std::nullopt;
  }
  if (c == '}') {
    ++index_;
    --depth_;
    return std::nullopt;
  }
  if (!first) {
    if (c != ',') {
      invalidJSON();
      return std::nullopt;
    }
    ++index_;
  }
  first = false;
  if (peek() != '"') {
    invalidJSON();
    return std::nullopt;
  }
  std::string key;
  if (!rawString(&key)) return std::nullopt;
  if (peek() != ':') {
    invalidJSON();
    return std::nullopt;
  }
  ++index_;
  if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
    refuse(path, "duplicate key");
    return std::nullopt;
  }
  seen.push_back(key);
  return key;
}

bool StrictJSON::nextElement(bool& first) {
  if (failed()) return false;
  const int c = peek();
  if (c < 0) {
    invalidJSON();
    return false;
  }
  if (c == ']') {
    ++index_;
    --depth_;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (c == ',') {
    ++index_;
    return true;
  }
  invalidJSON();
  return false;
}

void StrictJSON::skipAny() {
  if (failed()) return;
  const int c = peek();
  if (c < 0) {
    invalidJSON();
    return;
  }
  switch (c) {
    case '"': rawString(nullptr); return;
    case '[': {
      if (!enter()) return;
      ++index_;
      bool first = true;
      while (nextElement(first)) {
        skipAny();
        if (failed()) return;
      }
      return;
    }
    case '{': {
      if (!enter()) return;
      ++index_;
      bool first = true;
      for (;;) {
        const int d = peek();
        if (d < 0) return invalidJSON();
        if (d == '}') {
          ++index_;
          --depth_;
          return;
        }
        if (!first) {
          if (d != ',') return invalidJSON();
          ++index_;
        }
        first = false;
        if (peek() != '"') return invalidJSON();
        if (!rawString(nullptr)) return;
        if (peek() != ':') return invalidJSON();
        ++index_;
        skipAny();
        if (failed()) return;
      }
    }
    case 't': if (!literal("true")) invalidJSON(); return;
    case 'f': if (!literal("false")) invalidJSON(); return;
    case 'n': if (!literal("null")) invalidJSON(); return;
    default: {
      std::string_view text;
      bool fraction = false;
      rawNumber(text, fraction);
      return;
    }
  }
}

std::optional<std::pair<std::size_t, std::size_t>> StrictJSON::skipValue(std::string_view path) {
  if (failed()) return std::nullopt;
  const int c = peek();
  if (c < 0) {
    invalidJSON();
    return std::nullopt;
  }
  if (c == 'n') {
    if (literal("null"))
      refuse(path, "null refused");
    else
      invalidJSON();
    return std::nullopt;
  }
  const std::size_t start = index_;
  skipAny();
  if (failed()) return std::nullopt;
  return std::pair{start, index_};
}

bool StrictJSON::end() {
  if (failed()) return false;
  skipSpace();
  if (index_ != end_) {
    refuse("$", "trailing bytes after the value");
    return false;
  }
  return true;
}

bool StrictJSON::hex4(std::uint32_t& value) {
  if (end_ - index_ < 4) {
    invalidJSON();
    return false;
  }
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t c = bytes_[index_++];
    std::uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10u;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10u;
    else {
      invalidJSON();
      return false;
    }
    value = (value << 4) | digit;
  }
  return true;
}

bool StrictJSON::rawString(std::string* out) {
  ++index_;  // the opening quote
  for (;;) {
    // Plain bytes in one run.
    std::size_t run = index_;
    while (run < end_) {
      const std::uint8_t b = bytes_[run];
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++run;
    }
    if (out != nullptr && run > index_) out->append(reinterpret_cast<const char*>(bytes_ + index_), run - index_);
    index_ = run;
    if (index_ >= end_) {
      invalidJSON();
      return false;
    }
    const std::uint8_t b = bytes_[index_++];
    if (b == '"') return true;
    if (b < 0x20) {
      invalidJSON();
      return false;
    }
    // A backslash.
    if (index_ >= end_) {
      invalidJSON();
      return false;
    }
    const std::uint8_t e = bytes_[index_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        std::uint32_t u = 0;
        if (!hex4(u)) return false;
        char32_t scalar = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
          std::uint32_t v = 0;
          if (!literal("\\u")) {
            invalidJSON();
            return false;
          }
          if (!hex4(v)) return false;
          if (v < 0xDC00 || v > 0xDFFF) {
            invalidJSON();
            return false;
          }
          scalar = 0x10000 + (u - 0xD800) * 0x400 + (v - 0xDC00);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          invalidJSON();
          return false;
        }
        if (out != nullptr) unicode::appendUTF8(*out, scalar);
        continue;
      }
      default: invalidJSON(); return false;
    }
    if (out != nullptr) out->push_back(plain);
  }
}

bool StrictJSON::rawNumber(std::string_view& text, bool& fraction) {
  const std::size_t start = index_;
  fraction = false;
  auto digitAt = [&] { return index_ < end_ && isDigit(bytes_[index_]); };
  auto digits = [&] {
    while (digitAt()) ++index_;
  };
  if (index_ < end_ && bytes_[index_] == '-') ++index_;
  if (!digitAt()) {
    invalidJSON();
    return false;
  }
  if (bytes_[index_] == '0')
    ++index_;
  else
    digits();
  if (index_ < end_ && bytes_[index_] == '.') {
    ++index_;
    if (!digitAt()) {
      invalidJSON();
      return false;
    }
    digits();
    fraction = true;
  }
  if (index_ < end_ && (bytes_[index_] == 'e' || bytes_[index_] == 'E')) {
    ++index_;
    if (index_ < end_ && (bytes_[index_] == '+' || bytes_[index_] == '-')) ++index_;
    if (!digitAt()) {
      invalidJSON();
      return false;
    }
    digits();
    fraction = true;
  }
  text = std::string_view(reinterpret_cast<const char*>(bytes_ + start), index_ - start);
  return true;
}

bool StrictJSON::integerText(std::string_view path, std::string_view& text) {
  if (!expectStart(path, "an integer", Start::integer)) return false;
  bool fraction = false;
  if (!rawNumber(text, fraction)) return false;
  if (fraction) {
    refuse(path, "want an integer in range");
    return false;
  }
  return true;
}

std::int64_t StrictJSON::int64(std::string_view path) {
  std::string_view text;
  if (!integerText(path, text)) return 0;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    refuse(path, "want an integer in range");
    return 0;
  }
  return value;
}

std::uint64_t StrictJSON::uint64(std::string_view path) {
  std::string_view text;
  if (!integerText(path, text)) return 0;
  std::uint64_t value = 0;
  if (text.front() == '-') {
    refuse(path, "want a non-negative integer in range");
    return 0;
  }
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    refuse(path, "want a non-negative integer in range");
    return 0;
  }
  return value;
}

std::string StrictJSON::string(std::string_view path) {
  std::string out;
  if (!expectStart(path, "a string", Start::string)) return out;
  if (!rawString(&out)) out.clear();
  return out;
}

bool StrictJSON::boolean(std::string_view path) {
  if (!expectStart(path, "a boolean", Start::boolean)) return false;
  if (literal("true")) return true;
  if (!literal("false")) invalidJSON();
  return false;
}

Bytes StrictJSON::base64(std::string_view path, std::size_t maxDecoded) {
  const std::string text = string(path);
  if (failed()) return {};
  const std::string limit = "longer than " + std::to_string(maxDecoded) + " bytes decoded";
  if (text.size() > (maxDecoded + 2) / 3 * 4) {
    refuse(path, limit);
    return {};
  }
  auto decoded = base64Decode(text);
  if (!decoded) {
    refuse(path, "not canonical standard base64");
    return {};
  }
  if (decoded->size() > maxDecoded) {
    refuse(path, limit);
    return {};
  }
  return std::move(*decoded);
}

GatewayAttrs StrictJSON::attrs(std::string_view path) {
  GatewayAttrs map;
  if (!openObject(path)) return map;
  bool first = true;
  SeenKeys seen;
  while (auto key = nextKey(path, first, seen)) {
    if (seen.size() > GatewayWire::maxEventAttrs) {
      refuse(path, "more than " + std::to_string(GatewayWire::maxEventAttrs) + " entries");
      break;
    }
    if (!isAttrKey(*key)) {
      refuse(path, "a key is not in the allowed form");
      break;
    }
    const int c = peek();
    if (c < 0) {
      invalidJSON();
      break;
    }
    if (c == '"') {
      std::string value;
      if (!rawString(&value)) break;
      if (value.size() > GatewayWire::maxAttrValueBytes) {
        refuse(path, "a value is longer than " + std::to_string(GatewayWire::maxAttrValueBytes) + " bytes");
        break;
      }
      map.emplace(std::move(*key), std::move(value));
    } else if (c == '-' || isDigit(c)) {
      std::string_view text;
      bool fraction = false;
      if (!rawNumber(text, fraction)) break;
      std::int64_t value = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (fraction || text.front() == '-' || ec != std::errc() || ptr != text.data() + text.size()) {
        refuse(path, "a number is not a whole number from 0 to 2^63-1");
        break;
      }
      map.emplace(std::move(*key), value);
    } else {
      refuse(path, "a value is not a string or a number");
      break;
    }
  }
  if (failed()) map.clear();
  return map;
}

std::vector<MCPServerUse> StrictJSON::mcpServers(std::string_view path) {
  std::vector<MCPServerUse> list;
  if (!openArray(path)) return list;
  bool first = true;
  while (nextElement(first)) {
    if (list.size() >= MCPServerUse::maxCount) {
      fail(GatewayWireError::invalid("mcpServers", "more than " + std::to_string(MCPServerUse::maxCount) + " entries"));
      break;
    }
    const std::string element = elementPath(path, list.size());
    MCPServerUse use{"", 0, 0};
    if (!openObject(element)) break;
    bool firstKey = true;
    SeenKeys seen;
    while (auto key = nextKey(element, firstKey, seen)) {
      if (*key == "server")
        use.server = string(element + ".server");
      else if (*key == "tools")
        use.tools = int64(element + ".tools");
      else if (*key == "bytes")
        use.bytes = int64(element + ".bytes");
      else {
        refuse(element, "unknown field");
        break;
      }
    }
    if (failed()) break;
    for (std::string_view name : {"server", "tools", "bytes"}) {
      if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
        refuse(element, "missing field " + std::string(name));
        break;
      }
    }
    if (failed()) break;
    list.push_back(std::move(use));
  }
  if (failed()) list.clear();
  return list;
}

}  // namespace nimbar

#include "daemon/nimbard/agentstate/memory_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "kit/foundation/content_hash.h"
#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

namespace nimbar::agentstate {

namespace {

constexpr char32_t kEsc = 0x1B;

// Published prefixes: a model provider's secret key, a payment service's live secret key, five
// code-hosting tokens (personal, OAuth, server, fine-grained, and another host's personal
// token), a chat service's bot and user tokens, two cloud key identifiers, then the PEM opening.
constexpr std::array<std::string_view, 12> kTokenMarkers{
    "sk-ant-api", "sk_live_", "ghp_", "gho_", "ghs_", "github_pat_", "glpat-", "xoxb-", "xoxp-", "AKIA", "AIza",
    "-----BEGIN"};
constexpr std::string_view kPemOpening = "-----BEGIN";
constexpr std::size_t kAfterPrefix = 8;
constexpr std::size_t kLongRun = 32;
constexpr std::u32string_view kDelimiters = U"\"'`=:,;()[]{}<>";

std::u32string scalarsOf(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto bad = unicode::firstInvalidUTF8(text.substr(pos));
    const std::string_view valid = text.substr(0, bad ? pos + *bad : text.size());
    while (pos < valid.size()) out.push_back(unicode::nextScalar(valid, pos));
    if (bad) {
      out.push_back(0xFFFD);
      ++pos;
    }
  }
  return out;
}

// Index just after the escape sequence whose ESC ends before `i`.
std::size_t skipSequence(const std::u32string& s, std::size_t i) {
  if (i >= s.size()) return i;
  const char32_t c = s[i];
  if (c == U'[') {
    ++i;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x3F) ++i;
    if (i < s.size() && s[i] >= 0x40 && s[i] <= 0x7E) ++i;
    return i;
  }
  if (c == U']' || c == U'P' || c == U'X' || c == U'^' || c == U'_') {
    ++i;
    while (i < s.size()) {
      if (s[i] == 0x07) return i + 1;
      if (s[i] == kEsc) {
        if (i + 1 < s.size() && s[i + 1] == U'\\') return i + 2;
        return i;  // a new escape sequence starts here
      }
      ++i;
    }
    return i;
  }
  if (c >= 0x20 && c <= 0x7E) return i + 1;
  return i;
}

bool dropped(char32_t c) {
  return (c < 0x20 && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool isSeparator(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) || kDelimiters.find(c) != std::u32string_view::npos; }

bool isLongRun(std::u32string_view piece) {
  if (piece.size() < kLongRun) return false;
  bool letter = false;
  bool digit = false;
  for (const char32_t c : piece) {
    if (c >= U'0' && c <= U'9')
      digit = true;
    else if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'))
      letter = true;
    else if (c != U'_' && c != U'-')
      return false;
  }
  return letter && digit;
}

}  // namespace

std::string MemoryText::clean(std::string_view text) {
  const std::u32string s = scalarsOf(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = s[i++];
    if (c == kEsc) {
      i = skipSequence(s, i);
    } else if (!dropped(c)) {
      unicode::appendUTF8(out, c);
    }
  }
  return out;
}

MemoryText::Prefix MemoryText::prefix(std::string_view text, std::int64_t maxBytes) {
  if (maxBytes >= 0 && static_cast<std::uint64_t>(text.size()) <= static_cast<std::uint64_t>(maxBytes))
    return {std::string(text), false};
  if (maxBytes <= 0) return {"", true};
  return {std::string(unicode::graphemePrefixWithinBytes(text, static_cast<std::size_t>(maxBytes))), true};
}

bool MemoryText::looksLikeToken(std::string_view text) {
  const std::u32string s = scalarsOf(text);
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSeparator(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !isSeparator(s[i])) ++i;
    if (i == start) continue;
    const std::u32string_view piece(s.data() + start, i - start);
    const std::string utf8 = unicode::encodeUTF8(piece);
    for (const std::string_view marker : kTokenMarkers)
      if (utf8.starts_with(marker) && unicode::graphemeCount(utf8) >= marker.size() + kAfterPrefix) return true;
    if (utf8.find(kPemOpening) != std::string::npos || isLongRun(piece)) return true;
  }
  return text.find(kPemOpening) != std::string_view::npos;
}

std::string MemoryText::hash(std::string_view text) { return ContentHash::sha256Hex(text); }

}  // namespace nimbar::agentstate

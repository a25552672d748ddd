#include "kit/guest/wire_check.h"

#include <set>

#include "kit/guest/guest_wire_error.h"
#include "kit/guest/wire_json.h"
#include "kit/vocab/persist_entry.h"
#include "kit/unicode/utf8.h"

namespace nimbar {

namespace {

constexpr bool isLetter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }
constexpr bool isDigit(char32_t c) { return c >= U'0' && c <= U'9'; }
constexpr bool isLower(char32_t c) { return c >= U'a' && c <= U'z'; }
constexpr bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

template <class Test>
bool every(std::string_view text, Test test) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (!test(unicode::nextScalar(text, pos))) return false;
  return true;
}

std::string quotedName(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace

bool WireCheck::allowed(std::string_view text, Characters characters) {
  if (!unicode::isValidUTF8(text)) return false;
  const char32_t first = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
  switch (characters) {
    case Characters::identifier:
      return every(text, [](char32_t c) { return isLetter(c) || isDigit(c) || c == U'_' || c == U'-' || c == U'.'; });
    case Characters::word:
      return !text.empty() && isLetter(first) && every(text, [](char32_t c) { return isLetter(c) || isDigit(c); });
    case Characters::visibleASCII:
      return every(text, [](char32_t c) { return c >= 0x21 && c <= 0x7E; });
    case Characters::singleLine:
      return every(text, [](char32_t c) { return !isControl(c); });
    case Characters::multiLine:
      return every(text, [](char32_t c) { return c == U'\t' || c == U'\n' || c == U'\r' || !isControl(c); });
    case Characters::noNUL:
      return text.find('\0') == std::string_view::npos;
    case Characters::environmentName:
      return !text.empty() && (isLetter(first) || first == U'_') &&
             every(text, [](char32_t c) { return isLetter(c) || isDigit(c) || c == U'_'; });
    case Characters::absolutePath:
      return !text.empty() && first == U'/' && text.find('\0') == std::string_view::npos;
    case Characters::cleanAbsolutePath:
      return !text.empty() && first == U'/' && PersistEntry::isCleanRelativePath(text.substr(1));
    case Characters::cleanRelativePath:
      return PersistEntry::isCleanRelativePath(text);
    case Characters::userName:
      return !text.empty() && (isLower(first) || first == U'_') &&
             every(text, [](char32_t c) { return isLower(c) || isDigit(c) || c == U'_' || c == U'-'; });
    case Characters::contextId:
      return every(text, [](char32_t c) { return isLower(c) || isDigit(c) || c == U'-'; });
  }
  return false;
}

std::vector<std::string_view> WireCheck::components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty()) return parts;
  std::size_t pos = 0;
  // The first character may be more than one byte in a path that is not absolute.
  unicode::nextScalar(path, pos);
  std::string_view rest = path.substr(pos);
  for (;;) {
    const std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    rest.remove_prefix(slash + 1);
  }
}

void WireCheck::refuse(std::string_view detail) const { throw GuestWireError::message(context_, detail); }

void WireCheck::integer(std::int64_t value, std::string_view name, ClosedRange range) const {
  if (range.contains(value)) return;
  refuse(quotedName(name) + " is " + std::to_string(value) + ", outside " + std::to_string(range.lower) + " to " +
         std::to_string(range.upper));
}

void WireCheck::string(std::string_view value, std::string_view name, Characters characters, std::int64_t limit,
                       bool allowEmpty) const {
  if (value.empty()) {
    if (allowEmpty) return;
    refuse(quotedName(name) + " is empty");
  }
  if (static_cast<std::int64_t>(value.size()) > limit)
    refuse(quotedName(name) + " is " + std::to_string(value.size()) + " bytes, more than " + std::to_string(limit));
  if (!allowed(value, characters)) refuse(quotedName(name) + " holds a character it may not hold");
}

void WireCheck::count(std::size_t entries, std::string_view name, std::int64_t limit) const {
  if (static_cast<std::int64_t>(entries) > limit)
    refuse(quotedName(name) + " has more than " + std::to_string(limit) + " entries");
}

void WireCheck::literal(std::string_view value, std::string_view name, std::string_view expected) const {
  if (value == expected) return;
  refuse(quotedName(name) + " is " + WireJSON::quoted(value) + ", not \"" + std::string(expected) + "\"");
}

void WireCheck::persist(std::span<const std::string> entries) const {
  try {
    PersistEntry::check(entries);
  } catch (const PersistEntry::Refusal& refusal) {
    refuse(refusal.description());
  }
}

}  // namespace nimbar

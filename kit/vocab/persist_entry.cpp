#include "kit/vocab/persist_entry.h"

#include <utility>

#include "kit/foundation/path_parts.h"
#include "kit/unicode/utf8.h"
#include "kit/vocab/quoted_text.h"

namespace nimbar {

PersistEntry::Refusal::Refusal(std::optional<std::string> entry, std::string reason)
    : entry_(std::move(entry)), reason_(std::move(reason)) {
  description_ = entry_ ? "the \"persist\" entry " + quotedText(*entry_) + " " + reason_ : "\"persist\" " + reason_;
}

bool PersistEntry::isCleanRelativePath(std::string_view path) noexcept {
  if (path.empty() || path.front() == '/' || !unicode::isValidUTF8(path)) return false;
  std::size_t pos = 0;
  while (pos < path.size()) {
    const char32_t c = unicode::nextScalar(path, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return hasOnlyNamedParts(path);
}

std::optional<std::string> PersistEntry::relative(std::string_view entry) {
  if (entry.size() <= prefix.size() || !entry.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = entry.substr(prefix.size());
  if (!isCleanRelativePath(rest)) return std::nullopt;
  return std::string(rest);
}

bool PersistEntry::isAtOrBelow(std::string_view path, std::string_view entry) noexcept {
  if (path == entry) return true;
  return entry.size() < path.size() && path.starts_with(entry) && path[entry.size()] == '/';
}

std::vector<std::string> PersistEntry::check(std::span<const std::string> entries) {
  if (std::cmp_greater(entries.size(), maxEntries))
    throw Refusal(std::nullopt, "has " + std::to_string(entries.size()) + " entries; at most 8 are allowed");
  std::vector<std::string> accepted;
  accepted.reserve(entries.size());
  for (const std::string& entry : entries) {
    if (!entry.starts_with(prefix)) throw Refusal(entry, "does not start with ~/");
    const std::size_t n = entry.size() - prefix.size();
    if (n < 1) throw Refusal(entry, "names no path after ~/");
    if (std::cmp_greater(n, maxRelativeBytes))
      throw Refusal(entry, "is " + std::to_string(n) + " bytes after ~/; at most 512 are allowed");
    auto rel = relative(entry);
    if (!rel) throw Refusal(entry, "has an empty, . or .. part or holds a control character");
    for (const std::string& earlier : accepted) {
      if (*rel == earlier) throw Refusal(entry, "is listed twice");
      if (isAtOrBelow(*rel, earlier) || isAtOrBelow(earlier, *rel))
        throw Refusal(entry, "and the entry " + quotedText(std::string(prefix) + earlier) + " lie one below the other");
    }
    accepted.push_back(std::move(*rel));
  }
  return accepted;
}

}  // namespace nimbar

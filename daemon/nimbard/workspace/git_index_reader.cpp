#include "daemon/nimbard/workspace/git_index_reader.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "kit/unicode/utf8.h"

namespace nimbar::daemon::GitIndexReader {
namespace {

std::string refusal(std::string_view rest) { return std::string(notListedPrefix) + std::string(rest); }
std::string damaged(std::string_view what) { return refusal(std::string(" is damaged") + std::string(what)); }

const std::string& nameTooLong() {
  static const std::string text = refusal(" has a path longer than 4096 bytes.");
  return text;
}
const std::string& sparse() {
  static const std::string text =
      refusal(" is a sparse index (folders stand for their files), which Nimbar does not read.");
  return text;
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 8) | std::uint32_t{static_cast<unsigned char>(b[at + 1])};
}

std::optional<std::string> checkHeader(std::string_view b) {
  if (b.size() < 12) return refusal(" is cut short.");
  if (b.substr(0, 4) != "DIRC") return refusal(" does not start with the DIRC signature.");
  const std::uint32_t version = be32(b, 4);
  if (version < 2 || version > 4)
    return refusal(" has version " + std::to_string(version) + "; Nimbar reads versions 2, 3 and 4.");
  return std::nullopt;
}

// git's offset varint, at most `max`; the value and the offset after it.
std::optional<std::pair<std::size_t, std::size_t>> varint(std::string_view b, std::size_t at, std::size_t end,
                                                          std::size_t max) {
  if (at >= end) return std::nullopt;
  auto byte = static_cast<unsigned char>(b[at++]);
  std::size_t value = byte & 0x7F;
  while ((byte & 0x80) != 0) {
    if (at >= end || value >= max) return std::nullopt;
    byte = static_cast<unsigned char>(b[at++]);
    value = (value + 1) * 128 + (byte & 0x7F);
  }
  if (value > max) return std::nullopt;
  return std::make_pair(value, at);
}

std::optional<std::size_t> terminator(std::string_view b, std::size_t start, std::size_t end, std::size_t limit) {
  const std::size_t stop = std::min(end, start + limit + 1);
  for (std::size_t i = start; i < stop; ++i)
    if (b[i] == '\0') return i;
  return std::nullopt;
}

std::string nameFault(std::size_t start, std::size_t end) {
  if (end - start > static_cast<std::size_t>(maxNameBytes)) return nameTooLong();
  return refusal(" is cut short: a path has no terminator.");
}

bool digestMatches(std::string_view b, std::size_t hashSize) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  const EVP_MD* md = hashSize == 20 ? EVP_sha1() : EVP_sha256();
  const std::size_t body = b.size() - hashSize;
  if (EVP_Digest(b.data(), body, digest.data(), &length, md, nullptr) != 1 || length != hashSize) return false;
  return std::equal(digest.begin(), digest.begin() + length, reinterpret_cast<const unsigned char*>(b.data()) + body);
}

bool zeroTail(std::string_view b, std::size_t n) {
  return std::all_of(b.end() - static_cast<std::ptrdiff_t>(n), b.end(), [](char c) { return c == '\0'; });
}

// The hash size of the trailer, or the refusal.
std::variant<int, std::string> checksum(std::string_view b) {
  const std::size_t n = b.size();
  if (n > static_cast<std::size_t>(maxIndexBytes)) return refusal(" is larger than 128 MiB.");
  if (auto bad = checkHeader(b)) return *bad;
  if (n >= 32 && digestMatches(b, 20)) return 20;
  if (n >= 44 && digestMatches(b, 32)) return 32;
  if (n >= 32 && zeroTail(b, 20)) {
    // git writes no hash when told to skip it.
    auto first = scan(b, 20, {});
    if (!first) return 20;
    if (n >= 44 && zeroTail(b, 32) && !scan(b, 32, {})) return 32;
    return *first;
  }
  return refusal(" is damaged: its checksum does not match.");
}

}  // namespace

std::optional<std::string> scan(std::string_view b, int hashSize, const Visit& visit) {
  if (hashSize != 20 && hashSize != 32) return damaged(".");
  const std::size_t n = b.size();
  const auto h = static_cast<std::size_t>(hashSize);
  if (n > static_cast<std::size_t>(maxIndexBytes)) return refusal(" is too large.");
  if (auto bad = checkHeader(b)) return bad;
  if (n < h + 12) return refusal(" is cut short.");
  const std::uint32_t version = be32(b, 4);
  const std::uint32_t count = be32(b, 8);
  if (count > maxEntries) return refusal(" has more than 2000000 entries.");
  const std::size_t end = n - h;
  if (end - 12 < std::uint64_t{count} * (h + 44)) return damaged(": it counts more entries than it holds.");

  std::size_t at = 12;
  std::string previous;
  std::size_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (end - at < h + 42) return refusal(" is cut short.");
    const std::uint32_t mode = be32(b, at + 24);
    const std::uint32_t flags = be16(b, at + 40 + h);
    std::size_t pathStart = at + 42 + h;
    if ((flags & 0x4000) != 0) {
      if (version == 2) return damaged(": extended flags in version 2.");
      if (end - pathStart < 2) return refusal(" is cut short.");
      if ((be16(b, pathStart) & ~std::uint32_t{0x6000}) != 0) return damaged(": unknown extended flags.");
      pathStart += 2;
    }
    const std::uint32_t stored = flags & 0xFFF;
    std::string path;
    std::size_t next;
    if (version == 4) {
      const auto strip = varint(b, pathStart, end, previous.size());
      if (!strip) return damaged(": a path prefix is wrong.");
      const std::size_t restStart = strip->second;
      const auto nul = terminator(b, restStart, end, static_cast<std::size_t>(maxNameBytes));
      if (!nul) return nameFault(restStart, end);
      path = previous.substr(0, previous.size() - strip->first);
      path.append(b.substr(restStart, *nul - restStart));
      if (path.size() > static_cast<std::size_t>(maxNameBytes)) return nameTooLong();
      next = *nul + 1;
    } else {
      const auto nul = terminator(b, pathStart, end, static_cast<std::size_t>(maxNameBytes));
      if (!nul) return nameFault(pathStart, end);
      path.assign(b.substr(pathStart, *nul - pathStart));
      const std::size_t length = ((pathStart - at) + path.size() + 8) & ~std::size_t{7};
      if (length > end - at) return refusal(" is cut short.");
      for (std::size_t k = *nul; k < at + length; ++k)
        if (b[k] != '\0') return damaged(": an entry is not padded with zeros.");
      next = at + length;
    }
    if (path.empty()) return damaged(": an entry has no path.");
    if (!(stored == path.size() || (stored == 0xFFF && path.size() >= 0xFFF))) return damaged(": a path length does not match.");
    total += path.size();
    if (total > static_cast<std::size_t>(maxTotalNameBytes)) return refusal(" holds more than 128 MiB of paths.");
    switch (mode & 0xF000) {
      case 0x8000:
      case 0xA000:
      case 0xE000:
        if (visit) visit(GitIndexEntry{unicode::replacingInvalidUTF8(path), mode});
        break;
      case 0x4000:
        return sparse();
      default:
        return damaged(": an entry has an unknown mode.");
    }
    previous = std::move(path);
    at = next;
  }
  while (at < end) {
    if (end - at < 8 || be32(b, at + 4) > end - at - 8) return damaged(": an extension is cut short.");
    const std::string_view signature = b.substr(at, 4);
    if (signature == "link") return refusal(" is a split index (the link extension), which Nimbar does not read.");
    if (signature == "sdir") return sparse();
    if (signature[0] < 'A' || signature[0] > 'Z') return refusal(" uses an extension Nimbar does not know.");
    at += 8 + be32(b, at + 4);
  }
  return std::nullopt;
}

std::optional<std::string> scanChecked(std::string_view bytes, const Visit& visit) {
  const auto sum = checksum(bytes);
  if (const auto* reason = std::get_if<std::string>(&sum)) return *reason;
  return scan(bytes, std::get<int>(sum), visit);
}

GitIndexResult parse(std::string_view bytes) {
  std::vector<GitIndexEntry> entries;
  if (auto reason = scanChecked(bytes, [&](const GitIndexEntry& e) { entries.push_back(e); }))
    return GitIndexNotListed{std::move(*reason)};
  return entries;
}

GitIndexResult parseUnchecked(std::string_view bytes, int hashSize) {
  std::vector<GitIndexEntry> entries;
  if (auto reason = scan(bytes, hashSize, [&](const GitIndexEntry& e) { entries.push_back(e); }))
    return GitIndexNotListed{std::move(*reason)};
  return entries;
}

}  // namespace nimbar::daemon::GitIndexReader

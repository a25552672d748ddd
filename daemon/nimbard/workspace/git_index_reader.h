// A strict reader of git's index file (versions 2, 3 and 4, SHA-1 or SHA-256 object names). It
// lists the tracked entries' paths and modes and refuses everything it does not fully understand
// (split and sparse indexes, required extensions, damage, files past its limits) with one sentence
// beginning "The git index". It never throws. Written by hand: libgit2 opens by path, refuses
// zero trailers and has no SHA-256 repositories in Debian 12.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbar::daemon {

struct GitIndexEntry {
  std::string path;  // the path bytes as UTF-8, invalid sequences replaced by U+FFFD
  std::uint32_t mode = 0;
  bool isGitlink() const noexcept { return (mode & 0xF000) == 0xE000; }
  bool operator==(const GitIndexEntry&) const = default;
};

struct GitIndexNotListed {
  std::string reason;
  bool operator==(const GitIndexNotListed&) const = default;
};

// Either the entries in file order, or why they cannot be listed.
using GitIndexResult = std::variant<std::vector<GitIndexEntry>, GitIndexNotListed>;

namespace GitIndexReader {

inline constexpr std::int64_t maxIndexBytes = 134217728;
inline constexpr std::int64_t maxEntries = 2000000;
inline constexpr std::int64_t maxNameBytes = 4096;
inline constexpr std::int64_t maxTotalNameBytes = 134217728;
inline constexpr std::string_view notListedPrefix = "The git index";

using Visit = std::function<void(const GitIndexEntry&)>;

GitIndexResult parse(std::string_view bytes);
// Tests the trailer, then reads the entries into `visit` as they are accepted. Nothing, or the
// refusal (the visitor may have seen entries before it).
std::optional<std::string> scanChecked(std::string_view bytes, const Visit& visit);
GitIndexResult parseUnchecked(std::string_view bytes, int hashSize);
// The structural reader alone; `visit` may be empty.
std::optional<std::string> scan(std::string_view bytes, int hashSize, const Visit& visit);

}  // namespace GitIndexReader
}  // namespace nimbar::daemon

// The rules that keep a user's secrets out of a workspace copy: built-in rules on file names, a
// token scan of the package-manager settings files, and the run's extra patterns. `apply` removes
// every excluded entry from a freshly copied tree; `reason(forPath)` answers for one path without
// touching the disk.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbar::daemon {

struct ExcludedFile {
  std::string path;  // relative to the tree's root, "/"-separated
  std::string reason;
  bool operator==(const ExcludedFile&) const = default;
};

class Exclusions {
 public:
  static constexpr std::int64_t maxAuthFileBytes = 1048576;
  static constexpr std::array<std::string_view, 3> authFileNames = {".npmrc", ".pypirc", ".yarnrc.yml"};
  static constexpr std::string_view authFileByNameReason =
      "may hold an auth token (matched by name only; the content was not read)";

  explicit Exclusions(std::vector<std::string> patterns = {}) : extraPatterns(std::move(patterns)) {}

  std::vector<std::string> extraPatterns;

  // The reason a relative path is excluded, or nothing. Never reads the disk.
  std::optional<std::string> reason(std::string_view path, bool isFolder = false) const;

  // Removes every excluded entry below the folder open as `root` (which stays the caller's) and
  // returns what it removed, sorted by path. Throws NimbarError.
  std::vector<ExcludedFile> apply(int root) const;

  static std::optional<std::string> builtInReason(std::string_view name);
  // Shell wildcards as fnmatch with FNM_CASEFOLD (and FNM_PATHNAME for path patterns), under a
  // UTF-8 locale of this thread only, so "?" and "*" count characters.
  static bool matches(std::string_view pattern, std::string_view name, std::string_view path);
  static bool hasAuthToken(std::string_view fileName, std::string_view text);

  // A settings file judged by its content; a file that cannot be read counts as holding a token.
  static bool readsAsToken(int folder, std::string_view name, std::int64_t size);

  // The reason for one entry of a tree, given its file type bits and size.
  std::optional<std::string> reason(int folder, std::string_view name, std::string_view path, unsigned type,
                                    std::int64_t size) const;
};

// The lowercase form used by the name rules (full Unicode folding; ASCII folds both ways).
std::string lowered(std::string_view text);

}  // namespace nimbar::daemon

// Which files of a project's git index match the exclusion rules: those files are removed from
// the workspace, but their content stays readable in the copied git history, so the user is
// warned. Reads the ".git" folder and its "index" by descriptor and never the tracked files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/nimbard/workspace/exclusions.h"

namespace nimbar::daemon {

struct TrackedExcludedFile {
  TrackedExcludedFile(std::string filePath, std::string why);
  std::string path;         // as the index records it
  std::string displayPath;  // printable form, for the user
  std::string reason;
  bool operator==(const TrackedExcludedFile&) const = default;
};

struct TrackedExcludedResult {
  std::vector<TrackedExcludedFile> files;
  bool hasSubmodules = false;
  std::optional<std::string> notListedReason;
  std::optional<std::string> warning;
  bool operator==(const TrackedExcludedResult&) const = default;
};

namespace TrackedExcluded {

inline constexpr std::size_t maxNamedPaths = 10;
inline constexpr std::size_t maxPrintedCharacters = 200;
inline constexpr std::size_t maxPathParts = 102;
inline constexpr std::string_view submodulesSentence = "Submodules were not checked.";

// The outcome of reading the index: nothing to check, a repository whose index cannot be used,
// or the index bytes.
struct Quiet {
  std::string reason;
};
struct Refused {
  std::string reason;
};
using Read = std::variant<Quiet, Refused, std::string>;

TrackedExcludedResult list(int root, const Exclusions& exclusions);
Read readIndex(int root);
std::optional<std::string> warning(const std::vector<TrackedExcludedFile>& files, bool hasSubmodules = false);
TrackedExcludedResult notListed(const std::string& reason);
std::string printable(std::string_view path);
std::size_t partCount(std::string_view path);

}  // namespace TrackedExcluded
}  // namespace nimbar::daemon

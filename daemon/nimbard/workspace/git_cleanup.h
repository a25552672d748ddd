// Makes the git data of a workspace copy harmless before a VM sees it: every ".git" folder keeps
// its objects, refs and logs, but its hooks become an empty folder and its configuration files
// lose credentials, includes, command keys, hooks paths, extra headers, mail passwords and URL
// user information; ".git" entries that are not folders (pointer files, links) are removed. The
// same holds for submodules' git folders (modules/) and linked worktrees' own configuration.
//
// Nothing here ever runs git: after a run the agent controls ".git", so no code path may run the
// host's git in a workspace, baseline or checkpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbar::daemon {

class GitCleanup {
 public:
  enum class GitData : std::uint8_t { none, folder, removed };

  struct Result {
    GitData gitData = GitData::none;
    std::vector<std::string> configsCleaned;
    std::vector<std::string> configsEmptied;
    std::vector<std::string> configsRemoved;
    std::vector<std::string> gitFoldersCleaned;
    std::vector<std::string> gitPointersRemoved;
    std::vector<std::string> hooksEmptied;
    std::vector<std::string> removedKeys;
    bool operator==(const Result&) const = default;
  };

  struct Cleaned {
    std::string data;
    std::vector<std::string> removed;
    bool operator==(const Cleaned&) const = default;
  };

  static constexpr std::int64_t maxConfigBytes = 4194304;

  // Cleans the copy below the folder open as `root` (borrowed). Throws NimbarError; what was
  // changed before a failure stays changed.
  Result run(int root) const;

  // The sanitiser: the configuration bytes with what may carry credentials or run commands taken
  // out, or nothing when the file cannot be parsed (the caller empties it).
  static std::optional<Cleaned> cleanConfig(std::string_view bytes);
  // The same on text; the output is decoded as UTF-8 with replacement.
  static std::optional<std::pair<std::string, std::vector<std::string>>> cleanConfigText(std::string_view text);

  // One URL without its credentials (all user information for http(s) and ftp(s), the password
  // for other schemes).
  static std::string stripPassword(std::string_view url);
  // Any text with the credentials of every URL in it removed.
  static std::string stripURLs(std::string_view text);
};

}  // namespace nimbar::daemon

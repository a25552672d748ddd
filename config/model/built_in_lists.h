// The fixed lists the configuration starts from: folders that stay local to the VM, blocked
// countries, the file patterns protected by default and the secret files a run's workspace does
// not receive. They are data; matching them against paths belongs to their readers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/codec/enum_table.h"

namespace nimbar::config {

struct ProtectedPattern {
  enum class Group : std::uint8_t { agentAndEditor, gitAndCI, buildAndRun, dependencyLocks };

  std::string pattern;
  Group group;
  bool directMountOnly = false;  // matters only when the agent writes in the project folder itself
  bool operator==(const ProtectedPattern&) const = default;
};

constexpr auto enumOf(std::type_identity<ProtectedPattern::Group>) {
  using enum ProtectedPattern::Group;
  return codec::enumeration<ProtectedPattern::Group>("ProtectedPattern.Group",
                                                     {{agentAndEditor, "agent and editor configuration"},
                                                      {gitAndCI, "git and CI"},
                                                      {buildAndRun, "build and run"},
                                                      {dependencyLocks, "dependency locks"}});
}

// What makes any changed file protected, whatever its path.
enum class ProtectedCondition : std::uint8_t { gainsExecutableBit, symlink, hiddenCharacters };

constexpr auto enumOf(std::type_identity<ProtectedCondition>) {
  using enum ProtectedCondition;
  return codec::enumeration<ProtectedCondition>("ProtectedCondition", {{gainsExecutableBit, "gains the executable bit"},
                                                                       {symlink, "symlink"},
                                                                       {hiddenCharacters, "flagged for hidden characters"}});
}

struct ExcludePattern {
  std::string pattern;
  std::vector<std::string> exceptions;  // file names the pattern does not cover
  bool onlyWithAuthToken = false;       // counts only for a file that holds an authentication token

  // A built-in exclusion cannot be taken away by a settings file.
  static constexpr bool unremovable = true;
  bool operator==(const ExcludePattern&) const = default;
};

struct BuiltInLists {
  static const std::vector<std::string>& vmLocal();
  static const std::vector<std::string>& blockedCountries();
  static const std::vector<ProtectedPattern>& protectedDefaults();
  static const std::array<ProtectedCondition, 3>& protectedConditions();
  static const std::vector<ExcludePattern>& excludes();
};

}  // namespace nimbar::config

// The rules for an agent definition's "persist" list: the places in the agent's home, written
// "~/" plus a relative path, whose contents are saved at a run's end and restored into a later
// run. Relative paths are UTF-8 bytes compared byte by byte, never as texts.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/vocab/bulk_limits.h"

namespace nimbar {

struct PersistEntry {
  static constexpr std::string_view prefix = "~/";
  static constexpr std::int64_t maxEntries = BulkLimits::persistEntries;
  static constexpr std::int64_t maxRelativeBytes = 512;

  // Why a list was refused; `entry` is absent when the list as a whole is refused.
  class Refusal : public std::exception {
   public:
    Refusal(std::optional<std::string> entry, std::string reason);

    const std::optional<std::string>& entry() const noexcept { return entry_; }
    const std::string& reason() const noexcept { return reason_; }
    // "the \"persist\" entry <quoted entry> <reason>", or "\"persist\" <reason>".
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const Refusal& o) const { return entry_ == o.entry_ && reason_ == o.reason_; }

   private:
    std::optional<std::string> entry_;
    std::string reason_;
    std::string description_;
  };

  // The relative paths of an accepted list, in list order; throws Refusal at the first problem.
  static std::vector<std::string> check(std::span<const std::string> entries);

  // "~/" followed by a clean relative path gives that path; anything else gives nothing. The
  // 512-byte limit is not applied here.
  static std::optional<std::string> relative(std::string_view entry);

  // True when `path` equals `entry` or lies below it (continues it after a "/").
  static bool isAtOrBelow(std::string_view path, std::string_view entry) noexcept;

  // A clean relative path: not empty, no leading "/", no control character, and no empty, "."
  // or ".." part between slashes.
  static bool isCleanRelativePath(std::string_view path) noexcept;
};

}  // namespace nimbar

// The free-space rules: what a build and a run need before they start, the level below which
// running VMs are paused, how free space is measured and the messages that say so.
// "GB" here is 2^30 bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbar::daemon {

struct FreeSpace {
  static constexpr std::uint64_t gigabyte = std::uint64_t{1} << 30;
  static constexpr std::uint64_t baseImageTargetBytes = 8 * gigabyte;
  static constexpr std::uint64_t buildMarginBytes = 5 * gigabyte;
  static constexpr std::uint64_t buildMinimumBytes = baseImageTargetBytes + buildMarginBytes;
  static constexpr std::uint64_t runMinimumBytes = 5 * gigabyte;
  static constexpr std::uint64_t pauseBelowBytes = 2 * gigabyte;
  static constexpr std::string_view whatToDelete =
      "To free space, delete image versions you no longer use, VMs kept for inspection, or files outside Nimbar.";

  // Bytes available to unprivileged users on the file system that holds `path`.
  static std::uint64_t freeBytes(const std::filesystem::path& path);
  static void checkBuild(std::uint64_t freeBytes);
  static void checkRun(std::uint64_t freeBytes);
  static bool shouldPause(std::uint64_t freeBytes) { return freeBytes < pauseBelowBytes; }
  static std::string pauseMessage(std::uint64_t freeBytes);
  // "%.1f GB" of bytes / 2^30, with a "." whatever the locale.
  static std::string describe(std::uint64_t bytes);
};

}  // namespace nimbar::daemon

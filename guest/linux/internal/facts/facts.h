// The readers behind the hello's facts about the guest: the image id file, the OS name from
// os-release and the boot time from /proc/stat. Each reader takes the file's text (or path) and
// gives a value or an error; the caller decides what to log and what to fall back to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "guest/linux/internal/result/error.h"

namespace nimbar::guest::facts {

inline constexpr std::string_view ImageFile = "/etc/nimbar/image.json";
inline constexpr std::size_t ImageFileLimit = 4096;
inline constexpr std::string_view OSReleaseFile = "/etc/os-release";
inline constexpr std::size_t OSReleaseLimit = 65536;
inline constexpr std::string_view StatFile = "/proc/stat";

// At most `limit` bytes of the file; "%s is larger than %d bytes" beyond. A missing file gives a
// system error with ENOENT (result::errnoOf), which callers tell apart from other failures.
result::Result<std::string> readLimited(const std::string& path, std::size_t limit);

// The value of the image id file's key "imageId", matched without regard to letter case (the last
// such key wins); other keys are ignored. Empty when the key is absent or null. An error when the
// text is not a JSON object or the value is not a text.
result::Result<std::string> imageIdOf(std::string_view json);

// The value of the first line (trimmed) that begins with "PRETTY_NAME=", unquoted; none without
// such a line.
std::optional<std::string> prettyName(std::string_view osRelease);

// A value of an os-release line without its quotes: '...' as it stands, "..." with the escapes
// \" \\ \$ \` replaced by their second character (one pass, left to right).
std::string unquote(std::string_view value);

// The boot time in whole microseconds since 1970 from the "btime " line of a /proc/stat text:
// "bad btime %q" for a value that is not a decimal from 0 to 9007199254, "%s has no btime" (with
// `path`) without such a line, and an error for a line longer than 64 KiB.
result::Result<std::int64_t> parseBootTime(std::string_view stat, std::string_view path);
result::Result<std::int64_t> readBootTime(const std::string& path);

}  // namespace nimbar::guest::facts

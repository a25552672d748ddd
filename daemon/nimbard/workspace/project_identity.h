// What makes a folder a project: its root folder (the folder or the nearest enclosing folder below
// the home folder that holds a ".git" entry), its identifier (a stem of its name and a digest of its
// real path), its display name and the text of its settings file. The record store and the
// settings store that creation writes through are not part of this file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbar::daemon {

namespace ProjectRoot {
// The project root of `startingFolder` (both paths resolved first).
std::string find(const std::string& startingFolder, const std::string& homeFolder);
// realpath(3) of `path`, or `path` unchanged when it cannot be resolved.
std::string resolved(const std::string& path);
}  // namespace ProjectRoot

namespace ProjectIdentity {
inline constexpr int maxAttempts = 1000;

// Lowercase ASCII letters and digits in groups joined by single "-", at most 40 characters;
// "project" when nothing is left.
std::string nameStem(std::string_view folder);
// stem + "-" + the first 3 bytes of SHA-256(path, or path + NUL + attempt digits) in hex.
std::string projectID(std::string_view stem, std::string_view resolvedPath, int attempt = 0);
// The folder's own last component; "project" when it is empty.
std::string displayName(std::string_view folder);
// A settings-file string: JSON's quoting, with "/" as "\/" and every character a YAML reader may
// refuse or read as a line break (DEL, C1 controls, U+2028, U+2029, U+FEFF, U+FFFE, U+FFFF) as
// \uXXXX. Throws
// NimbarError (invalidState) for text that is not UTF-8: it is never stored lossily.
std::string quoted(std::string_view text);
// The six lines of a project's settings file.
std::string fileText(std::string_view id, std::string_view name, std::string_view path);
}  // namespace ProjectIdentity

}  // namespace nimbar::daemon

// The one rule for the parts of a relative path that comes from outside: every part between
// slashes names an entry. Callers add their own limits (length, characters) around it.
#pragma once

#include <string>
#include <string_view>

namespace nimbar {

// A part that names an entry: not empty, not "." and not "..".
bool isNamedPart(std::string_view part) noexcept;

// True when every "/"-separated part of `path` is a named part. A leading, trailing or doubled
// "/" gives an empty part, so such a path is refused; so is the empty path.
bool hasOnlyNamedParts(std::string_view path) noexcept;

// The one lexical standardisation of a path: empty and "." parts are dropped, each ".." removes
// the part before it (at the root it removes nothing), and no "/" trails; the root alone stays
// "/". Nothing on disk is read, so links are not resolved. Meant for absolute paths; a relative
// path keeps the ".." parts that have nothing before them, and standardises to "" when nothing
// is left.
std::string standardizedPath(std::string_view path);

}  // namespace nimbar

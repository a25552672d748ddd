// The one rule for the parts of a relative path that comes from outside: every part between
// slashes names an entry. Callers add their own limits (length, characters) around it.
#pragma once

#include <string_view>

namespace nimbar {

// A part that names an entry: not empty, not "." and not "..".
bool isNamedPart(std::string_view part) noexcept;

// True when every "/"-separated part of `path` is a named part. A leading, trailing or doubled
// "/" gives an empty part, so such a path is refused; so is the empty path.
bool hasOnlyNamedParts(std::string_view path) noexcept;

}  // namespace nimbar

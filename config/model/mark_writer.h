// Marks a tree as if it were written as a YAML document indented by two spaces a level, one key
// or sequence item per line: the built-in defaults carry these marks in the file "<built-in>",
// and tests build small marked trees the same way.
#pragma once

#include <string>

#include "config/model/config_node.h"

namespace nimbar::config {

// A copy of `tree` (whose marks are ignored) with every key and value marked in `file`: a key of
// a mapping at depth d on the next line at column 2d + 1, its scalar or empty value on the same
// line after the key, its colon and a blank; sequence items each on the next line, after a dash
// and a blank; a non-empty mapping or sequence marked like its first key or item. The root is a
// mapping at depth 0.
ConfigNode markedAsWritten(const ConfigNode& tree, const SourceFile& file);

}  // namespace nimbar::config

// Test support: small marked trees written as ordered JSON literals, so a test reads like the
// YAML file it stands for, and a tree printed back from its own marks.
#pragma once

#include <string>
#include <string_view>

#include "config/model/config_node.h"

namespace nimbar::config::testing {

// The JSON text (members in written order, integers kept apart from floats) as a tree marked as
// if written as YAML in `file`: one key or item per line, two spaces a level, starting at line 1.
// A malformed literal fails the test program at once.
ConfigNode treeFromJSON(std::string_view json, const std::string& file = "test.yaml");

// The unmarked tree of a JSON literal (every mark empty), for values that tests place by hand.
ConfigNode valueFromJSON(std::string_view json, const SourceMark& mark = {});

// The tree written out from its own marks: each key at its key mark followed by ":", each scalar
// at its value mark (texts in double quotes), each sequence item as "- " before its value, "[]"
// and "{}" for empty lists and mappings. Lines end in "\n"; the text has as many lines as the
// highest mark. Marks that overlap show as garbled text, which is the point of a golden file.
std::string renderFromMarks(const ConfigNode& tree);

}  // namespace nimbar::config::testing

// Which recorded project holds a folder: the loaded project file whose recorded folder contains
// the folder most closely. Works on loaded files only; reads nothing and never fails.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "config/files/config_snapshot.h"

namespace nimbar::config::ProjectLookup {

// `folder` is absolute, "~" or "~/..."; a relative one finds nothing. Among files that record the
// same folder, the one whose project id sorts first wins (a file without an id sorts first).
std::optional<LoadedFile> find(std::string_view folder, const std::vector<LoadedFile>& candidates,
                               std::string_view homeDirectory);
std::optional<LoadedFile> find(std::string_view folder, const ConfigSnapshot& snapshot);

}  // namespace nimbar::config::ProjectLookup

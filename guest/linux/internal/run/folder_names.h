// The names in a folder such as /proc, read whole before any of them is looked at, with the
// failures worded as the run layer words system errors.
#pragma once

#include <string>
#include <vector>

#include "guest/linux/internal/result/error.h"

namespace nimbar::guest::run {

result::Result<std::vector<std::string>> folderNames(const std::string& dir);

}  // namespace nimbar::guest::run

// Paths below the root that stands for "/", and folders made the way the guest makes them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "guest/linux/internal/result/error.h"

namespace nimbar::guest::provision {

// "<root><path>" for an absolute image path; the root "" or "/" leaves the path as it is.
std::string underRoot(std::string_view root, std::string_view path);

// Makes the folder and every missing parent with `mode` (less the umask); folders already there
// keep their mode. "mkdir %s: %v" on a failure.
result::Status makeFolders(const std::string& path, mode_t mode);

}  // namespace nimbar::guest::provision

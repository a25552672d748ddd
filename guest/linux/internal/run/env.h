// What the guest needs to start a program as the run's user: its environment list, the program
// found along PATH, and the user's groups from the group file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest/linux/internal/result/error.h"

namespace nimbar::guest::run {

inline constexpr std::size_t kGroupLineBytes = 65536;

// "name=value" for each entry, sorted in byte order.
std::vector<std::string> environList(const std::map<std::string, std::string>& env);
// A name holding "/" as it is; else the first absolute PATH entry holding a regular executable
// file of that name (links followed for the check, the candidate path returned).
result::Result<std::string> resolveProgram(std::string_view name, std::string_view path);

// The primary group, then the groups of the group file listing `name` as a member, in file order
// without repeats. A missing file gives the primary group alone.
struct Groups {
  std::vector<gid_t> ids;
  std::optional<result::Error> error;  // a read failure, with the groups read until then
};
Groups supplementaryGroups(const std::string& groupFile, std::string_view name, gid_t gid);

}  // namespace nimbar::guest::run

// The entry check of the run settings that are lists (denied and passed-through hosts, blocked
// addresses and countries, further folders, forwarded ports, allowed MCP servers): the first
// problem of a list as a short clause the caller puts after its own opening, or nothing. Entries
// are judged exactly as sent: nothing is trimmed, re-cased, sorted or de-duplicated.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/run/run_setting_key.h"

namespace nimbar::daemon {

namespace ProjectSettingInput {

// The first problem of the list for that key, or nothing. With `quoting` the entry a problem is
// about is echoed (its first 80 characters, as a quoted literal). Without a table the installed
// country table is used. Never throws: an unreadable country table is a problem text.
std::optional<std::string> listProblem(RunSettingKey key, std::span<const std::string> values, bool quoting = false,
                                       const std::optional<std::filesystem::path>& table = std::nullopt);

// The installed country table's location. Until it is set, blocked countries cannot be checked
// against a table and a non-empty list is refused with the missing-table problem.
std::optional<std::filesystem::path> countryTable();
void setCountryTable(std::filesystem::path location);

// A "*." pattern over a single label ("*.com"): it would reach every name under a public suffix.
bool isTooWideForBypass(std::string_view pattern);

}  // namespace ProjectSettingInput

}  // namespace nimbar::daemon

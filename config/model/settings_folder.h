// The name of the settings folder (the configuration root) in the home folder. Messages that
// point the user at it use the "~/" form, so no hint names a folder this build never reads.
#pragma once

#include <string_view>

namespace nimbar::config {

inline constexpr std::string_view kSettingsFolderName = ".nimbar-preview";
inline constexpr std::string_view kSettingsFolderDisplay = "~/.nimbar-preview";

}  // namespace nimbar::config

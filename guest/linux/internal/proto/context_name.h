// Names of context files as a context listing reports them.
#pragma once

#include <string_view>

namespace nimbar::guest::proto {

// True for a name a "contextListed" message may carry: valid UTF-8, 1 to 512 bytes, no control
// character, no leading "/", and no empty, "." or ".." component.
bool ValidContextName(std::string_view name);

}  // namespace nimbar::guest::proto

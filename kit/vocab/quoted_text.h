// The short quoted form of outside text inside refusal messages: at most 64 Unicode scalars in
// double quotes, so a refusal never carries much foreign text.
#pragma once

#include <string>
#include <string_view>

namespace nimbar {

// The first 64 scalars of `text` in double quotes, with a backslash before every double quote
// and backslash and control characters escaped, then "..." when the text is longer. Bytes that
// are not UTF-8 show as U+FFFD.
std::string quotedText(std::string_view text);

}  // namespace nimbar

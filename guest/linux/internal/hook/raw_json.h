// JSON handled as raw text: members and elements keep their own bytes (only insignificant white
// space goes), so a hook answer changes nothing but the texts it cuts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbar::guest::hook {

// Deepest nesting accepted; deeper input is not JSON the hooks act on.
inline constexpr std::size_t kMaxDepth = 10000;

// The raw JSON text without insignificant white space.
std::string compact(std::string_view raw);
// The members of a JSON object, each value compacted, when `raw` is one (after leading white
// space, "{"). A repeated key keeps its later value.
std::optional<std::map<std::string, std::string>> object(std::string_view raw);
// The elements of a JSON array, each compacted, when `raw` is one.
std::optional<std::vector<std::string>> array(std::string_view raw);
// The text of a JSON string, when `raw` is one.
std::optional<std::string> str(std::string_view raw);
// A text as a JSON string: "<", ">" and "&" stay as they are, no final newline; U+2028 and U+2029
// are escaped so the answer is also safe JavaScript.
std::string mustString(std::string_view text);
// An object's members written in byte order of their keys.
std::string writeObject(const std::map<std::string, std::string>& members);

}  // namespace nimbar::guest::hook

// The form in which a change's path is shown to the user: control and invisible characters become
// escapes "\u{HEX}", and every backslash is doubled so an escape can be told from path text.
#pragma once

#include <string>
#include <string_view>

namespace nimbar {

struct ChangePathDisplay {
  static std::string display(std::string_view path);
  // C0 and C1 controls, DEL, and the zero-width, bidirectional-format and byte-order marks.
  static bool isHidden(char32_t scalar);
};

}  // namespace nimbar

// Key path text from anywhere: a refusal points inside the text (or just past its end), and an
// accepted path prints to a text that parses back to it, unless one of its keys starts or ends
// with a character that joins the punctuation printed around it (a leading combining mark).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/model/key_path.h"
#include "kit/unicode/unicode.h"

namespace {

bool printsApart(const std::string& key) {
  const auto n = nimbar::unicode::graphemeCount(key);
  for (const std::string around : {".", "\"", "]", "["}) {
    if (nimbar::unicode::graphemeCount(around + key) != n + 1) return false;
    if (nimbar::unicode::graphemeCount(key + around) != n + 1) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nimbar::config::KeyPath;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  KeyPath::ParseError error("", 0);
  const auto path = KeyPath::tryParse(text, &error);
  if (!path) {
    const auto length = static_cast<std::int64_t>(nimbar::unicode::graphemeCount(text));
    if (error.offset() < 0 || error.offset() > length) std::abort();
    return 0;
  }
  for (const auto& c : path->components())
    if (c.isKey() && !printsApart(c.keyText())) return 0;
  const auto back = KeyPath::tryParse(path->description());
  if (!back || !(*back == *path)) std::abort();
  return 0;
}

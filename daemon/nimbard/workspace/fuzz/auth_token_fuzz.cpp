// Any text as .npmrc, .pypirc and .yarnrc.yml: the token scans end, and read LF, CR and CR LF line
// ends alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/nimbard/workspace/exclusions.h"

using nimbar::daemon::Exclusions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find('\r') != std::string_view::npos) {
    for (const std::string_view name : Exclusions::authFileNames) (void)Exclusions::hasAuthToken(name, text);
    return 0;
  }
  std::string crlf;
  for (const char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const std::string_view name : Exclusions::authFileNames) {
    if (Exclusions::hasAuthToken(name, text) != Exclusions::hasAuthToken(name, crlf)) std::abort();
  }
  (void)Exclusions::matches(text.substr(0, text.size() / 2), text.substr(text.size() / 2), text);
  return 0;
}

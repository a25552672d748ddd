// Any text through stripURLs: stripping twice changes nothing more, and no http(s) or ftp(s) URL
// keeps user information.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/nimbard/workspace/git_cleanup.h"

using nimbar::daemon::GitCleanup;

namespace {

bool isSchemeCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether some URL of the text, found as stripURLs finds them, has user information.
bool leaksUserInformation(std::string_view text) {
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 1)) {
    std::size_t start = mark;
    while (start > 0 && isSchemeCharacter(text[start - 1])) --start;
    const std::string scheme = lower(text.substr(start, mark - start));
    if (scheme != "http" && scheme != "https" && scheme != "ftp" && scheme != "ftps") continue;
    const std::size_t end = std::min(text.find_first_of("/?#", mark + 3), text.size());
    if (text.substr(mark + 3, end - mark - 3).find('@') != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = GitCleanup::stripURLs(text);
  if (GitCleanup::stripURLs(once) != once) std::abort();
  if (leaksUserInformation(once)) std::abort();
  return 0;
}

// Credentials out of URLs, on bytes: every delimiter is ASCII, so bytes and characters agree.
#include <cctype>

#include "daemon/nimbard/workspace/git_cleanup.h"

namespace nimbar::daemon {
namespace {

bool isSchemeCharacter(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x80 && std::isalnum(u) != 0) || c == '+' || c == '-' || c == '.';
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string GitCleanup::stripPassword(std::string_view url) {
  const std::size_t mark = url.find("://");
  if (mark == std::string_view::npos) return std::string(url);
  const std::string scheme = asciiLower(url.substr(0, mark));
  const std::string_view rest = url.substr(mark + 3);
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  const std::string_view tail = rest.substr(authorityEnd);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view user = authority.substr(0, at);
  const std::string_view host = authority.substr(at + 1);
  std::string out(url.substr(0, mark + 3));
  if (scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ftps") {
    out += host;
    out += tail;
    return out;
  }
  const std::size_t colon = user.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  out += user.substr(0, colon);
  out += '@';
  out += host;
  out += tail;
  return out;
}

std::string GitCleanup::stripURLs(std::string_view text) {
  std::string result;
  std::string rest(text);
  for (;;) {
    const std::size_t mark = rest.find("://");
    if (mark == std::string::npos) return result + rest;
    std::size_t start = mark;
    while (start > 0 && isSchemeCharacter(rest[start - 1])) --start;
    const std::size_t end = std::min(rest.find_first_of("/?#", mark + 3), rest.size());
    const std::string stripped = stripPassword(std::string_view(rest).substr(start, end - start));
    const std::size_t head = mark - start + 3;  // scheme and "://", unchanged by the strip
    result.append(rest, 0, start);
    result.append(stripped, 0, head);
    // The authority and tail are scanned again, so a URL inside a URL is stripped too.
    rest = stripped.substr(head) + rest.substr(end);
  }
}

}  // namespace nimbar::daemon

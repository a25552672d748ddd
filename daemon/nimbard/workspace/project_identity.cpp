#include "daemon/nimbard/workspace/project_identity.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "kit/foundation/nimbar_error.h"
#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

namespace nimbar::daemon {

namespace ProjectRoot {

std::string resolved(const std::string& path) {
  if (path.find('\0') != std::string::npos) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out(real);
  std::free(real);
  return out;
}

std::string find(const std::string& startingFolder, const std::string& homeFolder) {
  const std::string start = resolved(startingFolder);
  const std::string home = resolved(homeFolder);
  if (start.rfind(home + "/", 0) != 0) return start;
  std::string current = start;
  while (current != home && current != "/" && !current.empty()) {
    struct stat st {};
    if (::lstat((current + "/.git").c_str(), &st) == 0) return current;
    current = current.substr(0, current.rfind('/'));
  }
  return start;
}

}  // namespace ProjectRoot

namespace ProjectIdentity {
namespace {

std::string_view lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string nameStem(std::string_view folder) {
  const std::string lower = unicode::foldCase(lastComponent(folder));
  std::string stem;
  std::size_t scalars = 0;
  std::size_t at = 0;
  const bool valid = unicode::isValidUTF8(lower);
  while (at < lower.size() && scalars < 40) {
    char32_t c;
    if (valid) {
      c = unicode::nextScalar(lower, at);
    } else {
      c = static_cast<unsigned char>(lower[at++]);
    }
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      stem += static_cast<char>(c);
      ++scalars;
    } else if (stem.empty() || stem.back() != '-') {
      stem += '-';
      ++scalars;
    }
  }
  const std::size_t first = stem.find_first_not_of('-');
  if (first == std::string::npos) return "project";
  const std::size_t last = stem.find_last_not_of('-');
  return stem.substr(first, last - first + 1);
}

std::string projectID(std::string_view stem, std::string_view resolvedPath, int attempt) {
  std::string input(resolvedPath);
  if (attempt > 0) {
    input.push_back('\0');
    input += std::to_string(attempt);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw NimbarError(NimbarError::Code::internal, "Can't compute a project id: SHA-256 failed.");
  char hex[7];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x", digest[0], digest[1], digest[2]);
  return std::string(stem) + "-" + hex;
}

std::string displayName(std::string_view folder) {
  const std::string_view name = lastComponent(folder);
  return name.empty() ? "project" : std::string(name);
}

std::string quoted(std::string_view text) {
  if (!unicode::isValidUTF8(text)) {
    std::string shown;
    unicode::appendEscaped(shown, text, true);
    throw NimbarError(NimbarError::Code::invalidState,
                      "\"" + shown + "\" is not valid UTF-8, so Nimbar can't record it in a project's settings file.");
  }
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    const char32_t c = unicode::nextScalar(text, at);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '/': out += "\\/"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // Outside YAML's printable set (U+FFFE, U+FFFF), or read as a break or a mark by YAML readers.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE ||
        c == 0xFFFF) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
      continue;
    }
    out.append(text.substr(start, at - start));
  }
  out += '"';
  return out;
}

std::string fileText(std::string_view id, std::string_view name, std::string_view path) {
  return "schema: 1\nkind: Project\nproject:\n  id: " + std::string(id) + "\n  name: " + quoted(name) +
         "\n  path: " + quoted(path) + "\n";
}

}  // namespace ProjectIdentity
}  // namespace nimbar::daemon

#include "kit/foundation/diagnostic.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kit/codec/record.h"
#include "kit/unicode/unicode.h"

namespace nimbar {

std::string Diagnostic::render(std::string_view homeFolder) const {
  std::string out = displayPath(filePath, homeFolder);
  out += ':';
  out += std::to_string(line);
  out += ':';
  out += std::to_string(column);
  out += ": ";
  out += enumText(severity);
  out += ": ";
  if (!keyPath.empty()) {
    out += keyPath;
    out += keyPathRole == KeyPathRole::subject ? " " : ": ";
  }
  out += problem;
  if (relatedLine) {
    out += " (line ";
    out += std::to_string(*relatedLine);
    out += ')';
  }
  if (hint) {
    out += '\n';
    out += hintIndent;
    out += "hint: ";
    out += *hint;
  }
  return out;
}

std::string Diagnostic::render() const { return render(currentHomeFolder()); }

namespace {

bool isASCII(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string Diagnostic::displayPath(std::string_view path, std::string_view homeFolder) {
  std::string_view home = homeFolder;
  while (home.size() >= 2 && home.back() == '/') home.remove_suffix(1);
  if (home.empty() || home == "/") return std::string(path);

  if (path == home) return "~";
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/')
    return "~" + std::string(path.substr(home.size()));
  if (isASCII(path) && isASCII(home)) return std::string(path);

  // Names compare by character, so a home folder spelled with a decomposed accent still matches
  // a path spelled with the precomposed one. A "/" never combines with what precedes it, so the
  // home folder can only end right before one of the path's slashes.
  if (unicode::canonicallyEqual(path, home)) return "~";
  for (std::size_t slash = path.find('/', 1); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (unicode::canonicallyEqual(path.substr(0, slash), home)) return "~" + std::string(path.substr(slash));
  }
  return std::string(path);
}

std::string currentHomeFolder() {
  // getenv is safe here: nothing in this process sets the environment after start.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;

  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
  }
}

std::size_t ownHash(const Diagnostic& d) {
  std::size_t h = codec::hashOf(d.filePath);
  for (std::size_t part : {codec::hashOf(d.line), codec::hashOf(d.column), codec::hashOf(d.keyPath),
                           codec::hashOf(d.problem), codec::hashOf(d.hint), codec::hashOf(d.relatedLine),
                           codec::hashOf(d.severity), codec::hashOf(d.keyPathRole)})
    h = codec::hashMix(h, part);
  return h;
}

}  // namespace nimbar

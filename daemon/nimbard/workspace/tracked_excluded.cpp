#include "daemon/nimbard/workspace/tracked_excluded.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "daemon/nimbard/workspace/dir_ops.h"
#include "daemon/nimbard/workspace/git_index_reader.h"
#include "kit/io/unique_fd.h"
#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

namespace nimbar::daemon {

TrackedExcludedFile::TrackedExcludedFile(std::string filePath, std::string why)
    : path(std::move(filePath)), displayPath(TrackedExcluded::printable(path)), reason(std::move(why)) {}

namespace TrackedExcluded {
namespace {

std::string withErrno(std::string_view lead, int error) { return std::string(lead) + std::strerror(error) + "."; }

std::string sizeRefusal() {
  return "The git index is larger than " + std::to_string(GitIndexReader::maxIndexBytes / 1048576) + " MiB.";
}

}  // namespace

Read readIndex(int root) {
  struct stat st {};
  if (::fstatat(root, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Quiet{"The project is not a git repository."};
    return Refused{withErrno("Nimbar could not look at .git: ", errno)};
  }
  if (!S_ISDIR(st.st_mode)) {
    if (S_ISREG(st.st_mode)) return Quiet{".git is a file that points to a repository elsewhere."};
    if (S_ISLNK(st.st_mode)) return Refused{".git is a symbolic link, which Nimbar does not follow."};
    return Refused{".git is not a folder."};
  }
  const UniqueFd git(DirOps::openFolder(root, ".git"));
  if (!git) return Refused{withErrno("Nimbar could not open .git: ", errno)};
  const UniqueFd index(::openat(git.get(), "index", DirOps::readFlags));
  if (!index) {
    if (errno == ENOENT) return Quiet{"The repository has no index."};
    if (errno == ELOOP) return Refused{"The git index is a symbolic link, which Nimbar does not follow."};
    return Refused{withErrno("Nimbar could not open the git index: ", errno)};
  }
  if (::fstat(index.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Refused{"The git index is not a regular file."};
  if (st.st_size > GitIndexReader::maxIndexBytes) return Refused{sizeRefusal()};
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  constexpr std::size_t kChunk = 1048576;
  for (;;) {
    const std::size_t had = bytes.size();
    bytes.resize(had + kChunk);
    const ssize_t got = ::read(index.get(), bytes.data() + had, kChunk);
    if (got < 0) {
      bytes.resize(had);
      if (errno == EINTR) continue;
      return Refused{withErrno("Nimbar could not read the git index: ", errno)};
    }
    bytes.resize(had + static_cast<std::size_t>(got));
    if (got == 0) break;
    if (static_cast<std::int64_t>(bytes.size()) > GitIndexReader::maxIndexBytes) return Refused{sizeRefusal()};
  }
  return bytes;
}

TrackedExcludedResult notListed(const std::string& reason) {
  TrackedExcludedResult result;
  result.notListedReason = reason;
  result.warning = "Nimbar did not list the tracked files that match excluded patterns. Their content may stay "
                   "readable in git history. " + reason;
  return result;
}

std::optional<std::string> warning(const std::vector<TrackedExcludedFile>& files, bool hasSubmodules) {
  const std::size_t n = files.size();
  if (n == 0) {
    if (!hasSubmodules) return std::nullopt;
    return "No file tracked now matches an excluded pattern. " + std::string(submodulesSentence);
  }
  std::string text = n == 1 ? "1 file tracked now matches an excluded pattern. It is removed from the workspace, "
                              "but its content stays readable in git history: "
                            : std::to_string(n) + " files tracked now match excluded patterns. They are removed from "
                                                  "the workspace, but their content stays readable in git history: ";
  for (std::size_t i = 0; i < n && i < maxNamedPaths; ++i) {
    if (i > 0) text += ", ";
    text += files[i].displayPath;
  }
  if (n > maxNamedPaths) text += ", and " + std::to_string(n - maxNamedPaths) + " more";
  text += ".";
  if (std::any_of(files.begin(), files.end(),
                  [](const TrackedExcludedFile& f) { return f.reason == Exclusions::authFileByNameReason; })) {
    text += " Files named .npmrc, .pypirc or .yarnrc.yml are listed by name only; Nimbar did not check them for a "
            "token.";
  }
  if (hasSubmodules) text += " " + std::string(submodulesSentence);
  return text;
}

std::string printable(std::string_view path) {
  std::string out;
  std::size_t count = 0;
  std::size_t at = 0;
  const bool valid = unicode::isValidUTF8(path);
  while (at < path.size()) {
    std::string piece;
    std::size_t length = 1;
    char32_t c;
    if (valid) {
      const std::size_t start = at;
      c = unicode::nextScalar(path, at);
      piece.assign(path.substr(start, at - start));
    } else {
      // Paths from the index reader are valid UTF-8; anything else shows byte by byte.
      c = static_cast<unsigned char>(path[at++]);
      piece.clear();
      unicode::appendUTF8(piece, c < 0x80 ? c : U'\uFFFD');
    }
    using G = unicode::GeneralCategory;
    const G category = unicode::generalCategory(c);
    if (category == G::control || category == G::format || category == G::lineSeparator ||
        category == G::paragraphSeparator) {
      char hex[16];
      const int written = std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
      piece = "\\u{" + std::string(hex, static_cast<std::size_t>(written)) + "}";
      length = piece.size();  // ASCII: one scalar a byte
    }
    if (count + length > maxPrintedCharacters) return out + "...";
    out += piece;
    count += length;
  }
  return out;
}

std::size_t partCount(std::string_view path) {
  std::size_t parts = 0;
  bool inPart = false;
  for (const char c : path) {
    if (c == '/') {
      inPart = false;
    } else if (!inPart) {
      inPart = true;
      ++parts;
    }
  }
  return parts;
}

TrackedExcludedResult list(int root, const Exclusions& exclusions) {
  Read read = readIndex(root);
  if (const auto* quiet = std::get_if<Quiet>(&read)) {
    TrackedExcludedResult result;
    result.notListedReason = quiet->reason;
    return result;
  }
  if (const auto* refused = std::get_if<Refused>(&read)) return notListed(refused->reason);
  const std::string& bytes = std::get<std::string>(read);

  std::map<std::string, std::string> found;
  bool tooDeep = false;
  bool submodules = false;
  std::set<std::string> seen;
  const auto refusal = GitIndexReader::scanChecked(bytes, [&](const GitIndexEntry& entry) {
    if (tooDeep) return;
    if (entry.isGitlink()) submodules = true;
    if (partCount(entry.path) > maxPathParts) {
      tooDeep = true;
      return;
    }
    // A path in several conflict stages is judged once.
    if (!seen.insert(entry.path).second) return;
    if (auto reason = exclusions.reason(entry.path, entry.isGitlink())) found.emplace(entry.path, std::move(*reason));
  });
  if (refusal) return notListed(*refusal);
  if (tooDeep) {
    return notListed("The git index has a path with more than " + std::to_string(maxPathParts) +
                     " parts, deeper than a workspace can hold.");
  }
  TrackedExcludedResult result;
  for (auto& [path, reason] : found) result.files.emplace_back(path, reason);  // std::map: sorted by path bytes
  result.hasSubmodules = submodules;
  result.warning = warning(result.files, submodules);
  return result;
}

}  // namespace TrackedExcluded
}  // namespace nimbar::daemon

#include "daemon/nimbard/workspace/exclusions.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "daemon/nimbard/workspace/dir_ops.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/io/folder_walk.h"
#include "kit/io/unique_fd.h"
#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

namespace nimbar::daemon {
namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// Tabs and the Unicode space separators (the blank among them); never line breaks.
bool isSpaceScalar(char32_t c) { return c == '\t' || unicode::generalCategory(c) == unicode::GeneralCategory::spaceSeparator; }

// The scalar at `pos` and its length in bytes, or length 0 where the bytes are not UTF-8.
char32_t scalarAt(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || pos + length > text.size() || !unicode::isValidUTF8(text.substr(pos, length))) {
    length = 0;
    return 0;
  }
  std::size_t at = 0;
  return unicode::nextScalar(text.substr(pos, length), at);
}

std::string_view trimSpaces(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t length = 0;
    const char32_t c = scalarAt(text, start, length);
    if (length == 0 || !isSpaceScalar(c)) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t length = 0;
    const char32_t c = scalarAt(text, begin, length);
    if (length != end - begin || !isSpaceScalar(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

// fnmatch under C.UTF-8 for this thread alone; the daemon's own locale is never changed.
class Utf8Locale {
 public:
  Utf8Locale() {
    static const locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(utf8);
  }
  ~Utf8Locale() {
    if (previous_ != static_cast<locale_t>(nullptr)) ::uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

bool fnmatches(std::string_view pattern, std::string_view text, int flags) {
  if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  const std::string p(pattern);
  const std::string t(text);
  const Utf8Locale locale;
  return ::fnmatch(p.c_str(), t.c_str(), flags) == 0;
}

bool isAuthFileName(std::string_view lowerName) {
  return std::find(Exclusions::authFileNames.begin(), Exclusions::authFileNames.end(), lowerName) !=
         Exclusions::authFileNames.end();
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  const std::size_t a = s.find_first_not_of(chars);
  if (a == std::string_view::npos) return {};
  const std::size_t b = s.find_last_not_of(chars);
  return s.substr(a, b - a + 1);
}

bool isSingleReference(std::string_view value) {
  if (value.size() < 3 || !startsWith(value, "${") || !endsWith(value, "}")) return false;
  return value.substr(2, value.size() - 3).find("${") == std::string_view::npos;
}

}  // namespace

std::string lowered(std::string_view text) { return unicode::foldCase(text); }

std::optional<std::string> Exclusions::builtInReason(std::string_view name) {
  const std::string low = lowered(name);
  if (low == ".env") return "an environment file";
  if (startsWith(low, ".env.")) {
    if (name == ".env.example" || name == ".env.sample" || name == ".env.template") return std::nullopt;
    return "an environment file";
  }
  for (const std::string_view suffix : {".pem", ".key", ".p12", ".pfx", ".jks", ".keystore"})
    if (endsWith(low, suffix)) return "a key or certificate file";
  for (const std::string_view stem : {"id_rsa", "id_ecdsa", "id_ed25519"})
    if (startsWith(low, stem)) return "an SSH key";
  if (low == ".netrc" || low == ".git-credentials") return "a credentials file";
  return std::nullopt;
}

bool Exclusions::matches(std::string_view pattern, std::string_view name, std::string_view path) {
  std::string_view p = trimSpaces(pattern);
  while (startsWith(p, "./")) p.remove_prefix(2);
  if (startsWith(p, "**/")) p.remove_prefix(3);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return false;
  if (p.front() == '/') return fnmatches(p.substr(1), path, FNM_CASEFOLD | FNM_PATHNAME);
  if (p.find('/') != std::string_view::npos) return fnmatches(p, path, FNM_CASEFOLD | FNM_PATHNAME);
  return fnmatches(p, name, FNM_CASEFOLD);
}

bool Exclusions::hasAuthToken(std::string_view fileName, std::string_view text) {
  const std::string file = lowered(fileName);
  const bool yarn = file == ".yarnrc.yml";
  const bool npm = file == ".npmrc";
  const bool pypi = file == ".pypirc";
  if (!yarn && !npm && !pypi) return false;
  if (yarn) {
    const std::string low = lowered(text);
    if (low.find("npmauthtoken") != std::string::npos || low.find("npmauthident") != std::string::npos) return true;
  }
  auto keyPasses = [&](const std::string& key) {
    if (npm) return endsWith(key, "_authtoken") || endsWith(key, "_auth") || endsWith(key, "_password");
    if (pypi) return key == "password" || key == "token";
    return key == "npmauthtoken" || key == "npmauthident" || key == "npmpassword";
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    line = trimSpaces(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (yarn && startsWith(line, "- ")) line.remove_prefix(2);
    const std::size_t sep = npm ? line.find('=') : pypi ? line.find_first_of("=:") : line.find(':');
    if (sep == std::string_view::npos) continue;
    const std::string key = lowered(trimSpaces(line.substr(0, sep)));
    std::string_view value = trimSpaces(line.substr(sep + 1));
    if (yarn) {
      const std::size_t comment = value.find(" #");
      if (comment != std::string_view::npos) value = value.substr(0, comment);
    }
    value = trimChars(value, "\"' \t");
    if (keyPasses(key) && !value.empty() && !isSingleReference(value)) return true;
  }
  return false;
}

bool Exclusions::readsAsToken(int folder, std::string_view name, std::int64_t size) {
  if (size > maxAuthFileBytes) return true;
  const std::string n(name);
  const UniqueFd file(::openat(folder, n.c_str(), DirOps::readFlags));
  if (!file) return true;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0) return true;
    if (got == 0) break;
    buffer.append(chunk, static_cast<std::size_t>(got));
    if (static_cast<std::int64_t>(buffer.size()) > maxAuthFileBytes) return true;
  }
  if (!unicode::isValidUTF8(buffer)) return true;
  return hasAuthToken(name, buffer);
}

std::optional<std::string> Exclusions::reason(int folder, std::string_view name, std::string_view path, unsigned type,
                                              std::int64_t size) const {
  if (!S_ISDIR(type)) {
    if (auto builtIn = builtInReason(name)) return builtIn;
  }
  if (S_ISREG(type) && isAuthFileName(lowered(name)) && readsAsToken(folder, name, size)) return "holds an auth token";
  if (!S_ISREG(type) && !S_ISDIR(type) && !S_ISLNK(type)) return std::nullopt;
  for (const std::string& pattern : extraPatterns)
    if (matches(pattern, name, path)) return "matches the exclude pattern " + pattern;
  return std::nullopt;
}

std::optional<std::string> Exclusions::reason(std::string_view path, bool isFolder) const {
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0; pos <= path.size();) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  const bool needPaths = std::any_of(extraPatterns.begin(), extraPatterns.end(),
                                     [](const std::string& p) { return p.find('/') != std::string::npos; });
  std::string soFar;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const bool folder = i + 1 < parts.size() || isFolder;
    if (needPaths) soFar = DirOps::joinPath(soFar, part);
    if (!folder) {
      if (auto builtIn = builtInReason(part)) return builtIn;
    }
    for (const std::string& pattern : extraPatterns)
      if (matches(pattern, part, needPaths ? std::string_view(soFar) : part))
        return "matches the exclude pattern " + pattern;
    const std::string low = lowered(part);
    if (!folder && isAuthFileName(low)) return std::string(authFileByNameReason);
    if (folder && low == ".git") return std::nullopt;
  }
  return std::nullopt;
}

namespace {

class Remover final : public io::FolderVisitor {
 public:
  explicit Remover(const Exclusions& rules) : rules_(rules) { paths_.emplace_back(); }
  std::vector<ExcludedFile> found;
  const std::string& current() const { return paths_.back(); }

  int onListed(int, int, std::vector<std::string>& names) override {
    std::int64_t unreadable = 0;
    DirOps::arrange(names, unreadable);
    return 0;
  }
  int beforeFolder(const io::WalkEntry& e) override {
    if (excluded(e)) return io::kSkipFolder;
    if (lowered(e.name) == ".git") return io::kSkipFolder;  // the git clean-up's business
    // Folders below this depth are not examined.
    if (e.depth > kMaxListedDepth) return io::kSkipFolder;
    return 0;
  }
  int onEnterFolder(const io::WalkEntry& e, int) override {
    paths_.push_back(DirOps::joinPath(current(), e.name));
    return 0;
  }
  int onLeaveFolder(const io::WalkEntry&) override {
    paths_.pop_back();
    return 0;
  }
  int onEntry(const io::WalkEntry& e) override {
    (void)excluded(e);
    return 0;
  }

 private:
  static constexpr int kMaxListedDepth = 101;

  bool excluded(const io::WalkEntry& e) {
    std::string path = DirOps::joinPath(current(), e.name);
    auto why = rules_.reason(e.parentFd, e.name, path, e.status.st_mode & S_IFMT, e.status.st_size);
    if (!why) return false;
    DirOps::removeTree(e.parentFd, e.name);
    found.push_back(ExcludedFile{std::move(path), std::move(*why)});
    return true;
  }

  const Exclusions& rules_;
  std::vector<std::string> paths_;
};

}  // namespace

std::vector<ExcludedFile> Exclusions::apply(int root) const {
  struct stat st {};
  if (::fstat(root, &st) != 0) throw DirOps::fail("Can't read", "");
  Remover remover(*this);
  const auto limit = static_cast<std::size_t>(DirOps::defaultFolderLimit);
  if (auto failed = io::walkInside(root, "", st.st_dev, 1, remover, io::WalkRules{.maxNames = limit}))
    throw DirOps::walkError(*failed, remover.current(), DirOps::defaultFolderLimit);
  std::sort(remover.found.begin(), remover.found.end(),
            [](const ExcludedFile& a, const ExcludedFile& b) { return a.path < b.path; });
  return std::move(remover.found);
}

}  // namespace nimbar::daemon

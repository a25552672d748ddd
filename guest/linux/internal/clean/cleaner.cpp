#include "guest/linux/internal/clean/cleaner.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "guest/linux/internal/provision/ca.h"  // BuildCAPath
#include "guest/linux/internal/result/format.h"
#include "kit/foundation/path_parts.h"
#include "kit/io/atomic_file.h"
#include "kit/io/folder_walk.h"
#include "kit/io/unique_fd.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace nimbar::guest::clean {
namespace {

constexpr std::string_view kSudoersDir = "/etc/sudoers.d";

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The folder that holds an image path, opened below the root one component at a time without
// following a link, and the path's last name.
struct Located {
  UniqueFd parent;
  std::string name;
  int error = 0;
};

Located locate(int rootFd, std::string_view imagePath) {
  Located at;
  std::string_view rel = imagePath;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  if (rel.empty()) {
    at.error = EINVAL;
    return at;
  }
  const std::size_t slash = rel.rfind('/');
  at.name = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (slash == std::string_view::npos) {
    at.parent = UniqueFd(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at.parent) at.error = errno;
    return at;
  }
  auto opened = io::openBeneathNoThrow(rootFd, rel.substr(0, slash), O_RDONLY | O_DIRECTORY);
  at.parent = std::move(opened.fd);
  at.error = opened.error;
  return at;
}

bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

bool isMountRoot(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &stx) != 0) return false;
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Removes trees through the one folder walk, never entering a mount point: another device, or the
// root of a mount of the same device (a bind mount). A mount point is left in place with the
// folders that hold it, and reported; every other failure is reported with its image path and
// the removal goes on.
class Remover final : public io::FolderVisitor {
 public:
  Remover(std::string base, std::vector<result::Error>& failures) : base_(std::move(base)), failures_(failures) {}

  int onEntry(const io::WalkEntry& e) override {
    const std::string name(e.name);
    if (::unlinkat(e.parentFd, name.c_str(), 0) != 0 && errno != ENOENT) fail("remove " + path(e.name), errno);
    return 0;
  }
  int onEnterFolder(const io::WalkEntry& e, int fd) override {
    if (isMountRoot(fd)) {
      leftInPlace(e.name);
      return io::kSkipFolder;
    }
    stack_.push_back(std::string(e.name));
    kept_.push_back(false);
    return 0;
  }
  int onOtherDevice(const io::WalkEntry& e) override {
    leftInPlace(e.name);
    return 0;
  }
  int onLeaveFolder(const io::WalkEntry& e) override {
    const bool kept = kept_.back();
    stack_.pop_back();
    kept_.pop_back();
    if (kept) {
      keepParent();
      return 0;
    }
    const std::string name(e.name);
    if (::unlinkat(e.parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail("remove " + path(e.name), errno);
    return 0;
  }
  // A failure of the walk itself (a folder that cannot be listed or opened, too deep).
  void walkFailed(const io::WalkFailure& f) {
    if (!stack_.empty() && stack_.back() == f.name) {
      std::string here = base_;
      for (const auto& s : stack_) here = join(here, s);
      fail("remove " + here, f.error);
    } else {
      fail("remove " + path(f.name), f.error);
    }
    // The walk stopped here: the folders on the way stay, and the next entry starts afresh.
    stack_.clear();
    kept_.clear();
  }

 private:
  std::string path(std::string_view name) const {
    std::string p = base_;
    for (const auto& s : stack_) p = join(p, s);
    return join(p, name);
  }
  void keepParent() {
    if (!kept_.empty()) kept_.back() = true;
  }
  void leftInPlace(std::string_view name) {
    failures_.emplace_back(path(name) + " is a mount point; left in place");
    keepParent();
  }
  void fail(const std::string& what, int error) {
    failures_.push_back(result::systemError(what, error));
    keepParent();
  }

  std::string base_;
  std::vector<result::Error>& failures_;
  std::vector<std::string> stack_;
  std::vector<bool> kept_;
};

std::vector<std::string_view> splitFields(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = line.find(sep);
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return out;
    line.remove_prefix(at + 1);
  }
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool isAdminGroup(std::string_view name) {
  return std::find(adminGroups.begin(), adminGroups.end(), name) != adminGroups.end();
}

}  // namespace

result::Status joinErrors(const std::vector<result::Error>& failures) {
  if (failures.empty()) return {};
  if (failures.size() == 1) return failures.front();
  std::string text;
  for (const auto& f : failures) {
    if (!text.empty()) text += '\n';
    text += f.text();
  }
  return result::Error(std::move(text));
}

namespace {

UniqueFd openRoot(const std::string& root) {
  return UniqueFd(::open(root.empty() ? "/" : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

std::vector<std::string> Cleaner::homes() const {
  std::vector<std::string> out{"/root"};
  UniqueFd root = openRoot(Root);
  if (!root) return out;
  auto home = io::openBeneathNoThrow(root.get(), "home", O_RDONLY | O_DIRECTORY);
  if (!home.fd) return out;
  std::vector<std::string> names;
  if (io::listFolder(home.fd.get(), names) != 0) return out;
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(home.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      out.push_back("/home/" + name);
  }
  return out;
}

result::Result<bool> Cleaner::removeFile(std::string_view imagePath) const {
  const std::string path(imagePath);
  UniqueFd root = openRoot(Root);
  if (!root) return result::systemError("open " + Root, errno);
  Located at = locate(root.get(), imagePath);
  if (missing(at.error)) return false;
  if (at.error != 0) return result::systemError("remove " + path, at.error);
  if (::unlinkat(at.parent.get(), at.name.c_str(), 0) == 0) return true;
  int error = errno;
  if (error == EISDIR && ::unlinkat(at.parent.get(), at.name.c_str(), AT_REMOVEDIR) == 0) return true;
  if (error == EISDIR) error = errno;
  if (missing(error)) return false;
  return result::systemError("remove " + path, error);
}

result::Status Cleaner::emptyDir(std::string_view imagePath) const {
  const std::string path(imagePath);
  UniqueFd root = openRoot(Root);
  if (!root) return result::systemError("open " + Root, errno);
  Located at = locate(root.get(), imagePath);
  // A link on the way leads out of the image's own folders: left alone like a link at the end.
  if (missing(at.error) || at.error == ELOOP) return {};
  if (at.error != 0) return result::systemError("lstat " + path, at.error);
  struct stat st {};
  if (::fstatat(at.parent.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (missing(errno)) return {};
    return result::systemError("lstat " + path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return {};
  UniqueFd dir(::openat(at.parent.get(), at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return result::systemError("open " + path, errno);
  struct stat opened {};
  if (::fstat(dir.get(), &opened) != 0) return result::systemError("stat " + path, errno);
  std::vector<std::string> names;
  if (const int error = io::listFolder(dir.get(), names)) return result::systemError("open " + path, error);
  std::sort(names.begin(), names.end());
  std::vector<result::Error> failures;
  // The folder's own device: its contents are cleaned even when it is a mount (a tmpfs /tmp),
  // but nothing mounted inside it is entered.
  Remover remover(path, failures);
  for (const auto& name : names) {
    if (auto failed = io::walkEntry(dir.get(), name, opened.st_dev, 1, remover)) remover.walkFailed(*failed);
  }
  return joinErrors(failures);
}

result::Status Cleaner::removeAll(std::string_view imagePath) const {
  const std::string path(imagePath);
  UniqueFd root = openRoot(Root);
  if (!root) return result::systemError("open " + Root, errno);
  Located at = locate(root.get(), imagePath);
  if (missing(at.error)) return {};
  if (at.error != 0) return result::systemError("remove " + path, at.error);
  struct stat parent {};
  if (::fstat(at.parent.get(), &parent) != 0) return result::systemError("stat " + path, errno);
  std::vector<result::Error> failures;
  const std::size_t slash = path.rfind('/');
  Remover remover(slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash), failures);
  if (auto failed = io::walkEntry(at.parent.get(), at.name, parent.st_dev, 0, remover)) remover.walkFailed(*failed);
  return joinErrors(failures);
}

result::Result<std::vector<std::string>> Cleaner::readLines(std::string_view imagePath) const {
  const std::string path(imagePath);
  UniqueFd root = openRoot(Root);
  if (!root) return result::systemError("open " + Root, errno);
  Located at = locate(root.get(), imagePath);
  if (missing(at.error)) return std::vector<std::string>{};
  if (at.error != 0) return result::systemError("open " + path, at.error);
  UniqueFd file(::openat(at.parent.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::vector<std::string>{};
    if (errno == ELOOP) return result::Error(path + " is not a plain file");
    return result::systemError("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return result::systemError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return result::Error(path + " is not a plain file");
  std::vector<std::string> lines;
  std::string current;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return result::systemError("read " + path, errno);
    if (n == 0) break;
    for (std::string_view chunk(buffer, static_cast<std::size_t>(n)); !chunk.empty();) {
      const std::size_t nl = chunk.find('\n');
      current.append(chunk.substr(0, nl));
      if (current.size() > MaxLineBytes)
        return result::Error("read " + path + ": a line longer than " + std::to_string(MaxLineBytes) + " bytes");
      if (nl == std::string_view::npos) break;
      if (!current.empty() && current.back() == '\r') current.pop_back();
      lines.push_back(std::move(current));
      current.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!current.empty()) {
    if (current.back() == '\r') current.pop_back();
    lines.push_back(std::move(current));
  }
  return lines;
}

result::Result<std::vector<std::string>> Cleaner::credentialFiles() const {
  UniqueFd root = openRoot(Root);
  if (!root) return result::systemError("open " + Root, errno);
  std::vector<std::string> found;
  std::vector<result::Error> failures;
  for (const std::string& home : homes()) {
    for (std::string_view name : credentialNames) {
      const std::string path = join(home, name);
      Located at = locate(root.get(), path);
      if (missing(at.error)) continue;
      if (at.error == ELOOP) {
        // A link on the way (a .aws that points elsewhere) can hold the file: report the path.
        found.push_back(path);
        continue;
      }
      if (at.error != 0) {
        failures.push_back(result::systemError("lstat " + path, at.error));
        continue;
      }
      struct stat st {};
      if (::fstatat(at.parent.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        found.push_back(path);
      } else if (!missing(errno)) {
        failures.push_back(result::systemError("lstat " + path, errno));
      }
    }
    const std::string ssh = join(home, ".ssh");
    Located at = locate(root.get(), ssh);
    if (missing(at.error)) continue;
    if (at.error != 0) {
      failures.push_back(result::systemError("lstat " + ssh, at.error));
      continue;
    }
    struct stat st {};
    if (::fstatat(at.parent.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (!missing(errno)) failures.push_back(result::systemError("lstat " + ssh, errno));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    UniqueFd dir(::openat(at.parent.get(), at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> names;
    const int error = dir ? io::listFolder(dir.get(), names) : errno;
    if (error != 0) {
      failures.push_back(result::systemError("open " + ssh, error));
      continue;
    }
    for (const auto& n : names)
      if (n.starts_with("id_")) found.push_back(join(ssh, n));
  }
  std::sort(found.begin(), found.end());
  if (auto joined = joinErrors(failures); !joined) return joined.error();
  return found;
}

std::optional<std::string> AccountScan::passwdLine(std::string_view line) {
  const auto f = splitFields(line, ':');
  if (f.size() < 4) return std::nullopt;
  if (f[2] == "0" && f[0] != "root") return "the user " + std::string(f[0]) + " has uid 0";
  if (f[0] == AgentUser) {
    agentUid = std::string(f[2]);
    agentGid = std::string(f[3]);
  }
  return std::nullopt;
}

std::optional<std::string> AccountScan::afterPasswd() {
  if (agentGid && *agentGid == "0") return "the primary group of " + std::string(AgentUser) + " has gid 0";
  if (agentGid) agentNames.push_back("%#" + *agentGid);
  return std::nullopt;
}

std::optional<std::string> AccountScan::groupLine(std::string_view line) {
  const auto f = splitFields(line, ':');
  if (f.size() < 4) return std::nullopt;
  const bool primary = agentGid && f[2] == *agentGid;
  bool member = false;
  for (std::string_view m : splitFields(f[3], ','))
    if (trimBlanks(m) == AgentUser) member = true;
  if (!primary && !member) return std::nullopt;
  agentNames.push_back("%" + std::string(f[0]));
  agentNames.push_back("%#" + std::string(f[2]));
  if (isAdminGroup(f[0]) || f[2] == "0") {
    if (primary) return "the group " + std::string(f[0]) + " is the primary group of " + std::string(AgentUser);
    return std::string(AgentUser) + " is in the group " + std::string(f[0]);
  }
  return std::nullopt;
}

bool includesOutside(std::string_view line) {
  const auto f = splitBlanks(line);
  if (f.empty()) return false;
  const bool dir = f[0] == "#includedir" || f[0] == "@includedir";
  if (!dir && f[0] != "#include" && f[0] != "@include") return false;
  if (f.size() == 2) {
    std::string_view p = f[1];
    while (!p.empty() && p.front() == '"') p.remove_prefix(1);
    while (!p.empty() && p.back() == '"') p.remove_suffix(1);
    if (p.starts_with('/') && p.find('%') == std::string_view::npos && nimbar::standardizedPath(p) == p) {
      if (dir) return p != kSudoersDir;
      const std::size_t slash = p.rfind('/');
      const std::string_view parent = slash == 0 ? std::string_view("/") : p.substr(0, slash);
      return parent != kSudoersDir;
    }
  }
  return true;
}

bool sudoersNamesAgent(std::string_view line, std::string_view agentUid, const std::vector<std::string>& agentNames) {
  line = trimBlanks(line);
  if (line.starts_with("#include") || line.starts_with("@include")) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && !(i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '9')) {
      line = line.substr(0, i);
      break;
    }
  }
  std::string text;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == ':') {
      text += '%';
      ++i;
    } else {
      text += line[i];
    }
  }
  std::vector<std::string_view> tokens;
  std::string_view rest = text;
  const auto separator = [](char c) {
    return c == ' ' || c == '\t' || c == '(' || c == ')' || c == ',' || c == ':' || c == '=' || c == '!';
  };
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && separator(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !separator(rest[i])) ++i;
    if (i > start) tokens.push_back(rest.substr(start, i - start));
  }
  if (tokens.empty()) return false;
  if (tokens.front() == "ALL") return true;
  const std::string percent = "%" + std::string(AgentUser);
  for (std::string_view t : tokens) {
    if (t == AgentUser || t == percent) return true;
    if (!agentUid.empty() && t.size() == agentUid.size() + 1 && t.front() == '#' && t.substr(1) == agentUid) return true;
    if (std::find(agentNames.begin(), agentNames.end(), t) != agentNames.end()) return true;
  }
  return false;
}

result::Result<std::string> Cleaner::privilegeFault() const {
  AccountScan scan;
  auto passwd = readLines("/etc/passwd");
  if (!passwd) return passwd.error();
  for (const auto& line : *passwd)
    if (auto fault = scan.passwdLine(line)) return *fault;
  if (auto fault = scan.afterPasswd()) return *fault;
  auto group = readLines("/etc/group");
  if (!group) return group.error();
  for (const auto& line : *group)
    if (auto fault = scan.groupLine(line)) return *fault;

  std::vector<std::string> files{"/etc/sudoers"};
  UniqueFd root = openRoot(Root);
  if (!root) return result::systemError("open " + Root, errno);
  auto dir = io::openBeneathNoThrow(root.get(), std::string(kSudoersDir.substr(1)), O_RDONLY | O_DIRECTORY);
  if (dir.fd) {
    std::vector<std::string> names;
    if (const int error = io::listFolder(dir.fd.get(), names))
      return result::systemError("open " + std::string(kSudoersDir), error);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) files.push_back(join(kSudoersDir, n));
  } else if (!missing(dir.error)) {
    return result::systemError("open " + std::string(kSudoersDir), dir.error);
  }
  const std::string uid = scan.agentUid.value_or("");
  for (const auto& file : files) {
    auto lines = readLines(file);
    if (!lines) return lines.error();
    for (const auto& line : *lines) {
      if (includesOutside(line)) return file + " includes a path outside " + std::string(kSudoersDir);
      if (sudoersNamesAgent(line, uid, scan.agentNames)) return file + " names " + std::string(AgentUser);
    }
  }
  return std::string();
}

result::Status Cleaner::CheckSession(SessionFindings& findings) const {
  findings = {};
  auto files = credentialFiles();
  if (!files) return files.error();
  findings.FoundFiles = std::move(*files);
  auto fault = privilegeFault();
  if (!fault) return fault.error();
  findings.PrivilegeFault = std::move(*fault);
  return {};
}

result::Status Cleaner::Clean(const task::Context& ctx, std::string_view projectPath) const {
  if (!projectPath.empty() && (!projectPath.starts_with('/') || nimbar::standardizedPath(projectPath) == "/"))
    return result::Error("project path " + result::quote(projectPath) + " must be absolute and not the root");
  std::vector<result::Error> failures;
  const auto add = [&](const result::Status& s) {
    if (!s) failures.push_back(s.error());
  };

  // 1. The build CA, and the CA store without it.
  auto removed = removeFile(provision::BuildCAPath);
  if (!removed) {
    failures.push_back(removed.error());
  } else if (*removed && Runner != nullptr) {
    auto refreshed = Runner->Run(ctx, "update-ca-certificates", {"--fresh"});
    if (!refreshed) failures.push_back(result::Error::context("update-ca-certificates", refreshed.error()));
  }
  // 2. Histories.
  for (const std::string& home : homes()) {
    for (std::string_view name : historyNames) {
      auto gone = removeFile(join(home, name));
      if (!gone) failures.push_back(gone.error());
    }
  }
  // 3. Caches, temporary files and logs.
  for (std::string_view dir : emptyDirs) add(emptyDir(dir));
  // 4. The guest's working folder.
  add(removeAll("/var/lib/nimbar"));
  // 5. An empty machine id, so every VM of the image makes its own.
  add([&]() -> result::Status {
    UniqueFd root = openRoot(Root);
    if (!root) return result::systemError("open " + Root, errno);
    auto etc = io::openBeneathNoThrow(root.get(), "etc", O_RDONLY | O_DIRECTORY);
    if (!etc.fd && etc.error == ENOENT) {
      if (::mkdirat(root.get(), "etc", 0755) != 0 && errno != EEXIST) return result::systemError("mkdir /etc", errno);
      etc = io::openBeneathNoThrow(root.get(), "etc", O_RDONLY | O_DIRECTORY);
    }
    if (!etc.fd) return result::systemError("open /etc", etc.error);
    UniqueFd id(::openat(etc.fd.get(), "machine-id", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0444));
    if (!id) return result::systemError("open /etc/machine-id", errno);
    return {};
  }());
  // 6. The project copy must not have been baked into the image.
  if (!projectPath.empty()) {
    const std::string path(projectPath);
    UniqueFd root = openRoot(Root);
    Located at = root ? locate(root.get(), path) : Located{UniqueFd(), "", errno};
    struct stat st {};
    if (at.error == 0 && ::fstatat(at.parent.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) at.error = errno;
    if (at.error == 0) {
      failures.emplace_back("the image contains " + path + ", the project path: a step created it");
    } else if (!missing(at.error)) {
      failures.push_back(result::systemError("lstat " + path, at.error));
    }
  }
  return joinErrors(failures);
}

}  // namespace nimbar::guest::clean

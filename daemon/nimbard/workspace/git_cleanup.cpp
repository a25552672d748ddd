#include "daemon/nimbard/workspace/git_cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "daemon/nimbard/workspace/clone_walk.h"
#include "daemon/nimbard/workspace/dir_ops.h"
#include "kit/foundation/identifiers.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/io/atomic_file.h"
#include "kit/io/folder_walk.h"
#include "kit/io/unique_fd.h"
#include "kit/unicode/unicode.h"

namespace nimbar::daemon {
namespace {

using Code = NimbarError::Code;
constexpr int kMaxDepth = static_cast<int>(CloneWalk::maxDepth) + 1;

std::string lower(std::string_view name) { return unicode::foldCase(name); }

[[noreturn]] void tooDeep(const std::string& path) {
  throw NimbarError(Code::capacity, path + " is nested too deep to clean for a workspace.");
}

enum class Scope : std::uint8_t { main, modules, worktrees, worktree };

// The bytes of a configuration file, or nothing when it cannot be read whole within the limit.
std::optional<std::string> readConfig(int folder, std::string_view name) {
  const std::string n(name);
  const UniqueFd file(::openat(folder, n.c_str(), DirOps::readFlags));
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > GitCleanup::maxConfigBytes) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
    if (static_cast<std::int64_t>(bytes.size()) > GitCleanup::maxConfigBytes) return std::nullopt;  // it grew
  }
}

// Writes `data` over `name` through a new ".nimbar-clean-<UUID>" file and a rename in the folder.
// The workspace being cleaned is a staging copy that a crash throws away, so nothing is synced.
void replace(int folder, std::string_view name, const std::string& path, mode_t mode, const std::string& data) {
  const io::AtomicWriteOptions options{.sync = false, .tempName = ".nimbar-clean-" + newUUIDText(UUIDLetters::upper)};
  if (const int error = io::writeFileAtomicallyNoThrow(folder, name, data, (mode & 0777) | 0600, options))
    throw DirOps::fail("Can't write", path, error);
}

void emptyHooks(int folder, std::string_view name, const std::string& path, GitCleanup::Result& result) {
  DirOps::removeTree(folder, name);
  const std::string n(name);
  if (::mkdirat(folder, n.c_str(), 0755) != 0) throw DirOps::fail("Can't make", path);
  result.hooksEmptied.push_back(path);
}

void cleanIfFile(int folder, std::string_view name, const std::string& path, const struct stat& st,
                 GitCleanup::Result& result) {
  if (!S_ISREG(st.st_mode)) {
    DirOps::removeTree(folder, name);
    result.configsRemoved.push_back(path);
    return;
  }
  const auto bytes = readConfig(folder, name);
  auto cleaned = bytes ? GitCleanup::cleanConfig(*bytes) : std::nullopt;
  std::string content;
  if (cleaned) {
    for (const std::string& item : cleaned->removed) result.removedKeys.push_back(item + " in " + path);
    result.configsCleaned.push_back(path);
    content = std::move(cleaned->data);
  } else {
    result.configsEmptied.push_back(path);
  }
  replace(folder, name, path, st.st_mode, content);
}

// The walk inside one ".git" folder, by scope.
class GitDataVisitor final : public io::FolderVisitor {
 public:
  GitDataVisitor(std::string path, GitCleanup::Result& result) : result_(result) {
    levels_.push_back(Level{std::move(path), Scope::main, false});
  }
  const std::string& current() const { return levels_.back().path; }

  int onListed(int fd, int, std::vector<std::string>& names) override {
    std::int64_t unreadable = 0;
    DirOps::arrange(names, unreadable);
    Level& level = levels_.back();
    if (level.scope != Scope::main && std::find(names.begin(), names.end(), "HEAD") != names.end()) {
      struct stat st {};
      level.isGitFolder = ::fstatat(fd, "HEAD", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    return 0;
  }

  int beforeFolder(const io::WalkEntry& e) override {
    const std::string path = DirOps::joinPath(current(), e.name);
    const std::string name = lower(e.name);
    const Level& level = levels_.back();
    std::optional<Scope> next;
    switch (level.scope) {
      case Scope::main:
        if (name == "hooks") {
          emptyHooks(e.parentFd, e.name, path, result_);
        } else if (name == "modules") {
          next = Scope::modules;
        } else if (name == "worktrees") {
          next = Scope::worktrees;
        }
        break;
      case Scope::modules:
        if (name == "hooks") {
          emptyHooks(e.parentFd, e.name, path, result_);
        } else if (name == "config" || name == "config.worktree") {
          // a folder of a configuration name is left alone and not entered
        } else if (!(level.isGitFolder && (name == "refs" || name == "objects" || name == "logs"))) {
          next = Scope::modules;
        }
        break;
      case Scope::worktrees:
        next = Scope::worktree;
        break;
      case Scope::worktree:
        break;
    }
    if (!next) return io::kSkipFolder;
    if (e.depth > kMaxDepth) tooDeep(path);
    pending_ = *next;
    return 0;
  }

  int onEnterFolder(const io::WalkEntry& e, int) override {
    levels_.push_back(Level{DirOps::joinPath(current(), e.name), pending_, false});
    return 0;
  }
  int onLeaveFolder(const io::WalkEntry&) override {
    levels_.pop_back();
    return 0;
  }

  int onEntry(const io::WalkEntry& e) override {
    const std::string name = lower(e.name);
    const std::string path = DirOps::joinPath(current(), e.name);
    const Scope scope = levels_.back().scope;
    const bool configName = name == "config" || name == "config.worktree";
    if (scope == Scope::main || scope == Scope::modules) {
      if (name == "hooks") {
        emptyHooks(e.parentFd, e.name, path, result_);
      } else if (configName) {
        cleanIfFile(e.parentFd, e.name, path, e.status, result_);
      }
    } else if (scope == Scope::worktree && name == "config.worktree") {
      cleanIfFile(e.parentFd, e.name, path, e.status, result_);
    }
    return 0;
  }

 private:
  struct Level {
    std::string path;
    Scope scope;
    bool isGitFolder;  // a submodule's git folder: it holds a regular file named HEAD
  };
  GitCleanup::Result& result_;
  std::vector<Level> levels_;
  Scope pending_ = Scope::main;
};

// The outer walk: finds every ".git" entry of the workspace.
class Finder final : public io::FolderVisitor {
 public:
  Finder(GitCleanup::Result& result, dev_t device) : result_(result), device_(device) { paths_.emplace_back(); }
  const std::string& current() const { return paths_.back(); }

  int onListed(int, int, std::vector<std::string>& names) override {
    std::int64_t unreadable = 0;
    DirOps::arrange(names, unreadable);
    return 0;
  }
  int beforeFolder(const io::WalkEntry& e) override {
    const std::string path = DirOps::joinPath(current(), e.name);
    if (lower(e.name) == ".git") {
      cleanGitFolder(e, path);
      return io::kSkipFolder;
    }
    if (e.depth > kMaxDepth) tooDeep(path);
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
    if (lower(e.name) != ".git") return 0;
    // A pointer file, a link or anything else named .git: never followed, removed.
    DirOps::removeTree(e.parentFd, e.name);
    if (e.depth == 1) {
      result_.gitData = GitCleanup::GitData::removed;
    } else {
      result_.gitPointersRemoved.push_back(DirOps::joinPath(current(), e.name));
    }
    return 0;
  }

 private:
  void cleanGitFolder(const io::WalkEntry& e, const std::string& path) {
    const UniqueFd git(DirOps::openFolder(e.parentFd, e.name));
    if (!git) throw DirOps::fail("Can't open", path);
    if (e.depth == 1) result_.gitData = GitCleanup::GitData::folder;
    result_.gitFoldersCleaned.push_back(path);
    // A .git folder has the depth of the folder holding it; its entries one more.
    GitDataVisitor inside(path, result_);
    if (auto failed = io::walkInside(git.get(), path, device_, e.depth, inside,
                                     io::WalkRules{.maxNames = static_cast<std::size_t>(DirOps::defaultFolderLimit)}))
      throw DirOps::walkError(*failed, inside.current(), DirOps::defaultFolderLimit);
  }

  GitCleanup::Result& result_;
  dev_t device_;
  std::vector<std::string> paths_;
};

}  // namespace

GitCleanup::Result GitCleanup::run(int root) const {
  struct stat st {};
  if (::fstat(root, &st) != 0) throw DirOps::fail("Can't read", "");
  Result result;
  Finder finder(result, st.st_dev);
  if (auto failed = io::walkInside(root, "", st.st_dev, 1, finder,
                                   io::WalkRules{.maxNames = static_cast<std::size_t>(DirOps::defaultFolderLimit)}))
    throw DirOps::walkError(*failed, finder.current(), DirOps::defaultFolderLimit);
  return result;
}

}  // namespace nimbar::daemon

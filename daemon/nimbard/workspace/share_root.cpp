#include "daemon/nimbard/workspace/share_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "daemon/nimbard/workspace/dir_ops.h"
#include "kit/io/folder_walk.h"

namespace nimbar::daemon {
namespace {

struct Opened {
  UniqueFd fd;
  FileIdentity identity;
  std::string path;
};

[[noreturn]] void refuse(std::string problem) { throw Refusal{std::move(problem)}; }

std::string linkTargetNote(const std::string& path) {
  if (auto target = ShareRoot::realPath(path)) return " to " + *target;
  return "";
}

Opened openFolder(std::string path) {
  if (path.empty() || path.front() != '/') refuse("is not an absolute path");
  if (path.find('\0') != std::string::npos) refuse("does not name a folder");
  while (path.size() >= 2 && path.back() == '/') path.pop_back();
  if (path == "/") refuse("is the root folder");
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  std::string parent = path.substr(0, slash);
  if (name.empty() || name == "." || name == "..") refuse("does not name a folder");
  if (parent.empty()) parent = "/";
  const auto realParent = ShareRoot::realPath(parent);
  if (!realParent) refuse("does not exist");
  const std::string resolved = (*realParent == "/" ? "" : *realParent) + "/" + name;
  UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR || error == EMLINK) {
      struct stat st {};
      if (::lstat(resolved.c_str(), &st) != 0) refuse("is not a folder");
      if (S_ISLNK(st.st_mode)) refuse("is a symbolic link" + linkTargetNote(resolved));
      refuse("is not a folder");
    }
    if (error == ENOENT) refuse("does not exist");
    refuse(std::string("can't be opened (") + std::strerror(error) + ")");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) refuse("can't be read");
  return Opened{std::move(fd), FileIdentity(st), resolved};
}

// The tree scan: kit/io's walk with a visitor that refuses mount points, forbidden folders, too
// many entries and too deep a tree. Links are never followed; folders that can't be opened are
// passed over as if empty.
class Scanner final : public io::FolderVisitor {
 public:
  Scanner(const ResolvedFolders& known, dev_t device, std::int64_t limit, std::int64_t maxDepth)
      : known_(known), device_(device), limit_(limit), maxDepth_(maxDepth) {
    paths_.emplace_back();
  }

  int onListed(int, int, std::vector<std::string>& names) override {
    entries_ += static_cast<std::int64_t>(names.size());
    if (entries_ > limit_)
      refuse("has more than " + std::to_string(limit_) + " entries; the check stopped before it finished");
    return 0;
  }
  int beforeFolder(const io::WalkEntry& e) override {
    if (e.status.st_dev != device_) refuse("contains a mount point (" + DirOps::joinPath(paths_.back(), e.name) + ")");
    return 0;
  }
  int onEnterFolder(const io::WalkEntry& e, int) override {
    std::string path = DirOps::joinPath(paths_.back(), e.name);
    if (auto label = known_.label(FileIdentity(e.status))) refuse("contains " + *label + " (" + path + ")");
    if (e.depth > maxDepth_)
      refuse("is nested deeper than " + std::to_string(maxDepth_) + " folders; the check stopped");
    paths_.push_back(std::move(path));
    return 0;
  }
  int onLeaveFolder(const io::WalkEntry&) override {
    paths_.pop_back();
    return 0;
  }

 private:
  const ResolvedFolders& known_;
  dev_t device_;
  std::int64_t limit_;
  std::int64_t maxDepth_;
  std::int64_t entries_ = 0;
  std::vector<std::string> paths_;
};

void scanTree(int root, dev_t device, const ResolvedFolders& known, std::int64_t limit, std::int64_t maxDepth) {
  Scanner scanner(known, device, limit, maxDepth);
  const io::WalkRules rules{.maxDepth = io::kMaxWalkDepth,
                            .skipUnopenable = true,
                            .maxNames = static_cast<std::size_t>(ShareRoot::folderNameLimit)};
  const auto failed = io::walkInside(root, "", device, 1, scanner, rules);
  if (!failed) return;
  if (failed->step == io::WalkStep::listing && failed->error == E2BIG) {
    refuse("has a folder with more than " + std::to_string(ShareRoot::folderNameLimit) +
           " entries; the check stopped before it finished");
  }
  // A folder that cannot be listed or an entry whose status cannot be read is passed over by the
  // scan's rules; any other failure of the walk leaves the tree unchecked.
  if (failed->error == EMFILE || failed->error == ENFILE) refuse("can't be scanned (no descriptor)");
  refuse(std::string("can't be scanned (") + std::strerror(failed->error) + ")");
}

}  // namespace

ShareRoot::ShareRoot(std::string path, FileIdentity identity, Kind kind, ForbiddenFolders forbidden, UniqueFd fd)
    : path_(std::move(path)),
      identity_(identity),
      kind_(kind),
      forbidden_(std::move(forbidden)),
      fd_(std::make_shared<const UniqueFd>(std::move(fd))) {}

std::optional<std::string> ShareRoot::realPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::shared_ptr<ShareRoot> ShareRoot::open(const std::string& path, const ForbiddenFolders& forbidden, Kind kind,
                                           std::int64_t scanLimit, std::int64_t maxDepth, bool scan) {
  try {
    Opened opened = openFolder(path);
    const ResolvedFolders known(forbidden);
    known.check(opened.fd.get(), kind);
    if (scan) scanTree(opened.fd.get(), opened.identity.device, known, scanLimit, maxDepth);
    return std::make_shared<ShareRoot>(std::move(opened.path), opened.identity, kind, forbidden, std::move(opened.fd));
  } catch (const Refusal& refusal) {
    throw refusal.error(path);
  }
}

std::shared_ptr<const UniqueFd> ShareRoot::descriptor() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return fd_;
}

void ShareRoot::close() {
  std::shared_ptr<const UniqueFd> released;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    released = std::move(fd_);
    fd_.reset();
  }
  // Closed here, outside the lock, unless a borrower still holds it.
}

std::shared_ptr<const UniqueFd> ShareRoot::verify() const {
  try {
    std::shared_ptr<const UniqueFd> held = descriptor();
    if (!held || !held->valid()) refuse("was closed before it was verified");
    struct stat st {};
    if (::fstat(held->get(), &st) != 0) refuse("can't be read any more");
    if (FileIdentity(st) != identity_) refuse("changed identity");
    if (st.st_nlink == 0) refuse("was removed");
    Opened again;
    try {
      again = openFolder(path_);
    } catch (const Refusal& r) {
      refuse("no longer leads to the folder that was checked: " + r.problem);
    }
    if (again.identity != identity_) refuse("no longer leads to the folder that was checked (device or inode changed)");
    ResolvedFolders(forbidden_).check(again.fd.get(), kind_);
    return held;
  } catch (const Refusal& refusal) {
    throw refusal.error(path_);
  }
}

}  // namespace nimbar::daemon

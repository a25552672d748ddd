#include "daemon/nimbard/workspace/clone_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "daemon/nimbard/workspace/dir_ops.h"
#include "kit/foundation/byte_count_text.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/io/file_clone.h"
#include "kit/io/folder_walk.h"
#include "kit/io/unique_fd.h"
#include "kit/unicode/unicode.h"

namespace nimbar::daemon {
namespace {

using Code = NimbarError::Code;
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// Linux link targets reach 4,095 bytes; a buffer that fills up means the target was cut.
constexpr std::size_t kLinkBuffer = 4097;

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

std::set<std::string> folded(const std::set<std::string>& names) {
  std::set<std::string> out;
  for (const std::string& n : names) out.insert(unicode::foldCase(n));
  return out;
}

// Mode and times of a made file or folder; failures leave the copy as it is (the data is there).
void keepModeAndTimes(int fd, const struct stat& st) {
  (void)::fchmod(fd, st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(fd, times);
}

// Measures the regular files under the root, outside VM-local folders, for the size cap.
class Meter final : public io::FolderVisitor {
 public:
  Meter(const std::set<std::string>& vmLocal, std::int64_t limit) : vmLocal_(vmLocal), limit_(limit) {}
  std::int64_t total = 0;

  int onListed(int, int, std::vector<std::string>& names) override {
    std::int64_t unreadable = 0;
    DirOps::arrange(names, unreadable);
    // Past the entry limit the measure just stops: the walk itself reports that limit.
    const std::int64_t room = limit_ - count_;
    if (static_cast<std::int64_t>(names.size()) > room) names.resize(static_cast<std::size_t>(room < 0 ? 0 : room));
    count_ += static_cast<std::int64_t>(names.size());
    return 0;
  }
  int beforeFolder(const io::WalkEntry& e) override {
    if (e.depth > CloneWalk::maxDepth || vmLocal_.count(unicode::foldCase(e.name)) != 0) return io::kSkipFolder;
    return 0;
  }
  int onEntry(const io::WalkEntry& e) override {
    if (S_ISREG(e.status.st_mode)) total = saturatingAdd(total, e.status.st_size);
    return 0;
  }

 private:
  const std::set<std::string>& vmLocal_;
  std::int64_t limit_;
  std::int64_t count_ = 0;
};

class Walker final : public io::FolderVisitor {
 public:
  Walker(const CloneWalk& config, int root, int destination)
      : config_(config),
        ops_(config.cloneOps != nullptr ? *config.cloneOps : io::systemFileCloneOps()),
        root_(root),
        vmLocal_(folded(config.vmLocalNames)) {
    levels_.push_back(Level{destination, "", UniqueFd()});
    if (config_.mode == CloneWalk::Mode::copyOnly) copyOnly_ = true;
  }

  CloneWalk::Report report;

  const std::string& currentPath() const { return levels_.back().path; }

  int onListed(int, int, std::vector<std::string>& names) override {
    DirOps::arrange(names, report.skippedSpecial);
    entries_ += static_cast<std::int64_t>(names.size());
    if (entries_ > config_.maxEntries) {
      throw NimbarError(Code::capacity, "The project has more than " + std::to_string(config_.maxEntries) +
                                            " files and folders. Nimbar does not copy a project this large.");
    }
    return 0;
  }

  int beforeFolder(const io::WalkEntry& e) override {
    if (!isVMLocal(e.name)) return 0;
    report.skippedVMLocal.push_back(DirOps::joinPath(currentPath(), e.name));
    return io::kSkipFolder;
  }

  int onEnterFolder(const io::WalkEntry& e, int) override {
    std::string path = DirOps::joinPath(currentPath(), e.name);
    const std::string name(e.name);
    const int dest = levels_.back().dest;
    if (::mkdirat(dest, name.c_str(), 0700) != 0) throw DirOps::fail("Can't make", path);
    UniqueFd made(DirOps::openFolder(dest, name));
    if (!made) throw DirOps::fail("Can't open the copy of", path);
    ++report.folders;
    const int fd = made.get();
    levels_.push_back(Level{fd, std::move(path), std::move(made)});
    if (e.depth > CloneWalk::maxDepth) {
      throw NimbarError(Code::capacity, "The project has folders nested more than " +
                                            std::to_string(CloneWalk::maxDepth) + " levels deep, at " +
                                            currentPath() + ".");
    }
    return 0;
  }

  int onLeaveFolder(const io::WalkEntry& e) override {
    // Set last, so a read-only folder was writable while it was filled and keeps the source's times.
    keepModeAndTimes(levels_.back().dest, e.status);
    levels_.pop_back();
    return 0;
  }

  int onEntry(const io::WalkEntry& e) override {
    if (S_ISREG(e.status.st_mode)) {
      makeFile(e);
    } else if (S_ISLNK(e.status.st_mode)) {
      if (isVMLocal(e.name)) {
        report.skippedVMLocal.push_back(DirOps::joinPath(currentPath(), e.name));
      } else {
        makeLink(e);
      }
    } else {
      ++report.skippedSpecial;
    }
    return 0;
  }

 private:
  struct Level {
    int dest;
    std::string path;
    UniqueFd owned;  // empty for the caller's destination
  };

  bool isVMLocal(std::string_view name) const { return vmLocal_.count(unicode::foldCase(name)) != 0; }

  void makeFile(const io::WalkEntry& e) {
    const std::string path = DirOps::joinPath(currentPath(), e.name);
    const std::string name(e.name);
    const int dest = levels_.back().dest;
    UniqueFd source(ops_.openat(e.parentFd, name.c_str(), DirOps::readFlags, 0));
    if (!source) throw DirOps::fail("Can't open", path);
    struct stat st {};
    if (ops_.fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != e.status.st_dev ||
        st.st_ino != e.status.st_ino) {
      throw NimbarError(Code::conflict, path + " changed while it was being copied.");
    }
    if (!copyOnly_) {
      UniqueFd clone(ops_.openat(dest, name.c_str(), kCreateFlags, 0600));
      if (!clone) throw DirOps::fail("Can't clone", path);
      if (ops_.ficlone(clone.get(), source.get()) == 0) {
        // A reflink keeps neither mode nor times nor attributes.
        (void)io::copyUserAttributesNoThrow(source.get(), clone.get());
        keepModeAndTimes(clone.get(), st);
        ++report.files;
        report.bytes = saturatingAdd(report.bytes, st.st_size);
        return;
      }
      const int error = errno;
      clone.reset();
      (void)ops_.unlinkat(dest, name.c_str(), 0);  // the empty file this walk just made
      if (!io::cannotReflink(error)) throw DirOps::fail("Can't clone", path, error);
      beginCopying();
    } else if (!measured_) {
      beginCopying();
    }
    UniqueFd copy(ops_.openat(dest, name.c_str(), kCreateFlags, 0600));
    if (!copy) throw DirOps::fail("Can't make", path);
    if (const int error = io::sparseCopyNoThrow(source.get(), copy.get(), st.st_size, ops_))
      throw DirOps::fail("Can't copy", path, error);
    if (const int error = io::copyUserAttributesNoThrow(source.get(), copy.get()))
      throw DirOps::fail("Can't copy", path, error);
    keepModeAndTimes(copy.get(), st);
    ++report.files;
    report.bytes = saturatingAdd(report.bytes, st.st_size);
    report.copied = true;
  }

  // Once per walk: measure the project against the cap, then let the caller's budget decide.
  void beginCopying() {
    copyOnly_ = true;
    if (measured_) return;
    measured_ = true;
    struct stat rootStatus {};
    if (::fstat(root_, &rootStatus) != 0) throw DirOps::fail("Can't read", "");
    Meter meter(vmLocal_, config_.maxEntries);
    if (auto failed = io::walkInside(root_, "", rootStatus.st_dev, 1, meter,
                                     io::WalkRules{.passOver = true,
                                                   .maxNames = static_cast<std::size_t>(config_.maxEntries)})) {
      throw DirOps::walkError(*failed, "", config_.maxEntries);
    }
    if (meter.total > config_.maxCopyBytes) {
      throw NimbarError(Code::capacity,
                        "The project is " + fileSizeText(static_cast<std::uint64_t>(meter.total)) +
                            " and this volume can't clone files, so Nimbar would have to copy it. Copies above " +
                            fileSizeText(static_cast<std::uint64_t>(config_.maxCopyBytes < 0 ? 0 : config_.maxCopyBytes)) +
                            " are not made. Put the data folder on the project's volume, on a file system that "
                            "can clone files (btrfs or XFS).");
    }
    if (config_.beforeCopy) config_.beforeCopy(meter.total);
  }

  void makeLink(const io::WalkEntry& e) {
    const std::string path = DirOps::joinPath(currentPath(), e.name);
    const std::string name(e.name);
    char target[kLinkBuffer + 1] = {};
    const ssize_t n = ::readlinkat(e.parentFd, name.c_str(), target, kLinkBuffer);
    if (n < 0) throw DirOps::fail("Can't read the link", path);
    if (static_cast<std::size_t>(n) >= kLinkBuffer) throw DirOps::fail("Can't read the link", path, ENAMETOOLONG);
    target[n] = '\0';
    if (::symlinkat(target, levels_.back().dest, name.c_str()) != 0) throw DirOps::fail("Can't make the link", path);
    ++report.links;
  }

  const CloneWalk& config_;
  io::FileCloneOps& ops_;
  int root_;
  std::set<std::string> vmLocal_;
  std::vector<Level> levels_;
  std::int64_t entries_ = 0;
  bool copyOnly_ = false;  // bytes are copied from here on, without trying a clone
  bool measured_ = false;
};

}  // namespace

const std::vector<std::string>& CloneWalk::defaultVMLocalNames() {
  static const std::vector<std::string> names = {"node_modules", ".venv", "venv", "target", ".gradle",
                                                 "DerivedData", "__pycache__", ".pytest_cache"};
  return names;
}

CloneWalk::CloneWalk(const std::vector<std::string>& names, std::int64_t entries, std::int64_t copyBytes, Mode walkMode)
    : vmLocalNames(names.begin(), names.end()), maxEntries(entries), maxCopyBytes(copyBytes), mode(walkMode) {}

CloneWalk::Report CloneWalk::run(int from, int to) const {
  struct stat st {};
  if (::fstat(from, &st) != 0) throw DirOps::fail("Can't read", "");
  Walker walker(*this, from, to);
  const std::size_t perFolder = maxEntries < 0 ? 0 : static_cast<std::size_t>(maxEntries);
  if (auto failed = io::walkInside(from, "", st.st_dev, 1, walker, io::WalkRules{.maxNames = perFolder})) {
    // The walk stopped inside the folder it was in: the failed entry is one of its entries, or
    // (a listing) that folder itself.
    throw DirOps::walkError(*failed, walker.currentPath(), maxEntries);
  }
  return std::move(walker.report);
}

}  // namespace nimbar::daemon

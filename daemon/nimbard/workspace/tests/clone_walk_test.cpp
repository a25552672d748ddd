#include "daemon/nimbard/workspace/clone_walk.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

#include <cstring>
#include <functional>

#include "daemon/nimbard/workspace/tests/workspace_fixture.h"
#include "kit/foundation/byte_count_text.h"
#include "kit/foundation/testing.h"
#include "kit/io/file_clone.h"
#include "kit/unicode/unicode.h"

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;
using nimbar::testing::errorOf;
using Code = NimbarError::Code;
using Report = CloneWalk::Report;

// Clone calls that fail as told, count what ran, and can act just before a source file opens.
class FakeCloneOps : public io::FileCloneOps {
 public:
  int ficloneError = 0;  // 0: the clone "succeeds" (leaving the empty file)
  int ficloneCalls = 0;
  int copyCalls = 0;
  std::function<void(const char*)> beforeSourceOpen;
  bool namesIgnoreCase = false;  // the destination refuses a second name differing only in case

  int openat(int dirFd, const char* path, int flags, mode_t mode) override {
    if ((flags & O_ACCMODE) == O_RDONLY) {
      if (beforeSourceOpen) beforeSourceOpen(path);
    } else if (namesIgnoreCase) {
      const std::string folded = unicode::foldCase(path);
      for (const auto& made : made_)
        if (made.first == dirFd && made.second == folded) {
          errno = EEXIST;
          return -1;
        }
      made_.emplace_back(dirFd, folded);
    }
    return io::FileCloneOps::openat(dirFd, path, flags, mode);
  }
  int unlinkat(int dirFd, const char* path, int flags) override {
    if (namesIgnoreCase) std::erase(made_, std::make_pair(dirFd, unicode::foldCase(path)));
    return io::FileCloneOps::unlinkat(dirFd, path, flags);
  }
  int ficlone(int, int) override {
    ++ficloneCalls;
    if (ficloneError == 0) return 0;
    errno = ficloneError;
    return -1;
  }
  ssize_t copyFileRange(int inFd, off_t* in, int outFd, off_t* out, std::size_t length) override {
    ++copyCalls;
    return io::FileCloneOps::copyFileRange(inFd, in, outFd, out, length);
  }
  ssize_t pwrite(int fd, const void* buffer, std::size_t length, off_t offset) override {
    ++copyCalls;
    return io::FileCloneOps::pwrite(fd, buffer, length, offset);
  }

 private:
  std::vector<std::pair<int, std::string>> made_;
};

class CloneWalkTest : public testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    mkdir("src");
    mkdir("dst");
  }
  Report run(const CloneWalk& walk) {
    const UniqueFd from = open("src");
    const UniqueFd to = open("dst");
    return walk.run(from.get(), to.get());
  }
  static CloneWalk copying() { return CloneWalk(CloneWalk::defaultVMLocalNames(), CloneWalk::defaultMaxEntries,
                                                CloneWalk::defaultMaxCopyBytes, CloneWalk::Mode::copyOnly); }
};

TEST_F(CloneWalkTest, AnEmptyFolderGivesAnEmptyReport) {
  EXPECT_EQ(run(CloneWalk()), Report{});
}

TEST_F(CloneWalkTest, CopiesEachKindAndLeavesOutSpecialAndVMLocalEntries) {
  write("src/a.txt", "alpha");
  write("src/README", "upper");
  write("src/Readme", "mixed");
  write("src/d/inner.txt", "inner", 0600);
  link("../a.txt", "src/d/up");
  link("/nowhere/at/all", "src/dangling");
  fifo("src/pipe");
  socketAt("src/sock");
  write("src/bad-\xff-name", "not utf-8");
  write("src/h1", "hard");
  ASSERT_EQ(::link(path("src/h1").c_str(), path("src/h2").c_str()), 0);
  write("src/d/deep/NODE_MODULES/x.js", "x");
  link("elsewhere", "src/.venv");
  write("src/node_modules", "a file of that name is copied");

  CloneWalk walk;
  FakeCloneOps ops;
  ops.ficloneError = EOPNOTSUPP;  // copy, as on ext4 and tmpfs
  walk.cloneOps = &ops;
  const Report report = run(walk);

  EXPECT_EQ(report.files, 7);    // a.txt README Readme inner.txt h1 h2 node_modules
  EXPECT_EQ(report.folders, 2);  // d, d/deep
  EXPECT_EQ(report.links, 2);
  EXPECT_EQ(report.skippedSpecial, 3);  // fifo, socket, the name that is not UTF-8
  EXPECT_EQ(report.skippedVMLocal, (std::vector<std::string>{".venv", "d/deep/NODE_MODULES"}));
  EXPECT_EQ(report.bytes, 5 + 5 + 5 + 5 + 4 + 4 + 29);
  EXPECT_TRUE(report.copied);

  EXPECT_EQ(read(path("dst/README")), "upper");
  EXPECT_EQ(read(path("dst/Readme")), "mixed");
  EXPECT_EQ(read(path("dst/d/inner.txt")), "inner");
  EXPECT_EQ(fs::read_symlink(path("dst/d/up")), "../a.txt");
  EXPECT_EQ(fs::read_symlink(path("dst/dangling")), "/nowhere/at/all");
  EXPECT_FALSE(exists("dst/pipe"));
  EXPECT_FALSE(exists("dst/sock"));
  EXPECT_FALSE(exists("dst/.venv"));
  EXPECT_FALSE(exists("dst/d/deep/NODE_MODULES"));
  EXPECT_TRUE(exists("dst/node_modules"));
  EXPECT_NE(lstatOf(path("dst/h1")).st_ino, lstatOf(path("dst/h2")).st_ino);
  EXPECT_EQ(lstatOf(path("dst/d/inner.txt")).st_mode & 07777, 0600u);
}

TEST_F(CloneWalkTest, EntryLimitsHoldAtTheLimitAndFailOneAbove) {
  // Four entries: two folders with one file each.
  write("src/a/1", "x");
  write("src/b/2", "y");
  CloneWalk atLimit;
  atLimit.maxEntries = 4;
  EXPECT_EQ(run(atLimit).files, 2);

  fs::remove_all(path("dst"));
  mkdir("dst");
  CloneWalk below;
  below.maxEntries = 3;
  const NimbarError e = errorOf([&] { run(below); });
  EXPECT_EQ(e.code(), Code::capacity);
  EXPECT_EQ(e.message(), "The project has more than 3 files and folders. Nimbar does not copy a project this large.");

  // One folder holding more names than the limit fails with the folder's own message.
  for (int i = 0; i < 5; ++i) write("src/many/" + std::to_string(i), "");
  fs::remove_all(path("dst"));
  mkdir("dst");
  CloneWalk perFolder;
  perFolder.maxEntries = 4;
  const NimbarError f = errorOf([&] { run(perFolder); });
  EXPECT_EQ(f.code(), Code::capacity);
  EXPECT_EQ(f.message(), "A folder in the project has more than 4 entries. Nimbar does not copy a project this large.");
}

TEST_F(CloneWalkTest, NestsOneHundredLevelsAndRefusesTheHundredAndFirst) {
  std::string rel = "src";
  for (int i = 0; i < 100; ++i) rel += "/f";
  write(rel + "/leaf", "deep");
  EXPECT_EQ(run(CloneWalk()).folders, 100);

  fs::remove_all(path("dst"));
  mkdir("dst");
  mkdir(rel + "/g");
  const NimbarError e = errorOf([&] { run(CloneWalk()); });
  EXPECT_EQ(e.code(), Code::capacity);
  std::string at;
  for (int i = 0; i < 100; ++i) at += "f/";
  EXPECT_EQ(e.message(), "The project has folders nested more than 100 levels deep, at " + at + "g.");
  EXPECT_TRUE(exists("dst/" + at + "g"));  // made, then refused
}

TEST_F(CloneWalkTest, KeepsALinkTargetOfFourThousandNinetyFiveBytes) {
  std::string target;
  while (target.size() < 4095) target += "abcdefgh/";
  target.resize(4095);
  link(target, "src/long");
  run(CloneWalk());
  EXPECT_EQ(fs::read_symlink(path("dst/long")).string(), target);
}

TEST_F(CloneWalkTest, KeepsModesAndNanosecondTimesOfFoldersAndCopiedFiles) {
  write("src/ro/file", "data");
  write("src/tool", "#!/bin/sh\n", 04755);
  ASSERT_EQ(::chmod(path("src/ro").c_str(), 0555), 0);

  for (const bool clone : {false, true}) {
    SCOPED_TRACE(clone ? "cloned" : "copied");
    // Reading the source moves its access time: set both again each round.
    const struct timespec times[2] = {{1000, 123456789}, {2000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("src/tool").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, path("src/ro").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    fs::remove_all(path("dst"));
    mkdir("dst");
    CloneWalk walk = clone ? CloneWalk() : copying();
    FakeCloneOps ops;  // a clone that "succeeds" leaves the mode and times to the walk
    if (clone) walk.cloneOps = &ops;
    run(walk);
    const struct stat folder = lstatOf(path("dst/ro"));
    EXPECT_EQ(folder.st_mode & 07777, 0555u);
    EXPECT_EQ(folder.st_mtim.tv_sec, 2000);
    EXPECT_EQ(folder.st_mtim.tv_nsec, 987654321);
    const struct stat tool = lstatOf(path("dst/tool"));
    EXPECT_EQ(tool.st_mode & 07777, 04755u);
    EXPECT_EQ(tool.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(tool.st_atim.tv_nsec, 123456789);
    if (!clone) {
      EXPECT_EQ(read(path("dst/ro/file")), "data");
    }
  }
}

TEST_F(CloneWalkTest, ACopiedSparseFileKeepsItsHolesAndBytes) {
  const fs::path p = write("src/sparse", "");
  {
    const UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd.get(), "tail", 4, 16 << 20), 4);
  }
  run(copying());
  const struct stat src = lstatOf(p);
  const struct stat dst = lstatOf(path("dst/sparse"));
  EXPECT_EQ(dst.st_size, src.st_size);
  EXPECT_LE(dst.st_blocks, src.st_blocks + 64);  // not 16 MiB of blocks
  EXPECT_EQ(read(path("dst/sparse")), read(p));
}

TEST_F(CloneWalkTest, CannotCloneErrnosTurnToCopyingAndOthersFail) {
  write("src/a", "aaa");
  write("src/b", "bbb");
  write("src/c", "ccc");
  struct Case {
    int error;
    bool copies;
  };
  for (const Case c : {Case{EOPNOTSUPP, true}, Case{EXDEV, true}, Case{EINVAL, true}, Case{ENOTTY, true},
                       Case{EIO, false}, Case{EPERM, false}, Case{ENOSPC, false}}) {
    SCOPED_TRACE(c.error);
    fs::remove_all(path("dst"));
    mkdir("dst");
    CloneWalk walk;
    FakeCloneOps ops;
    ops.ficloneError = c.error;
    walk.cloneOps = &ops;
    if (c.copies) {
      const Report report = run(walk);
      EXPECT_TRUE(report.copied);
      EXPECT_EQ(report.files, 3);
      EXPECT_EQ(ops.ficloneCalls, 1);  // once copying began, no file tries a clone again
      EXPECT_EQ(read(path("dst/c")), "ccc");
    } else {
      const NimbarError e = errorOf([&] { run(walk); });
      EXPECT_EQ(e.code(), Code::internal);
      EXPECT_EQ(e.message(), std::string("Can't clone a: ") + std::strerror(c.error) + ".");
      EXPECT_FALSE(exists("dst/a"));
    }
  }
}

TEST_F(CloneWalkTest, MeasuresBeforeCopyingAndCallsBeforeCopyOnce) {
  write("src/a", std::string(1000, 'a'));
  write("src/sub/b", std::string(500, 'b'));
  write("src/node_modules/huge", std::string(100000, 'n'));  // VM-local: not measured

  CloneWalk walk;
  FakeCloneOps ops;
  ops.ficloneError = EXDEV;
  walk.cloneOps = &ops;
  std::vector<std::int64_t> calls;
  walk.beforeCopy = [&](std::int64_t total) { calls.push_back(total); };
  EXPECT_TRUE(run(walk).copied);
  EXPECT_EQ(calls, (std::vector<std::int64_t>{1500}));

  // Above the cap nothing is copied and beforeCopy is not asked.
  fs::remove_all(path("dst"));
  mkdir("dst");
  FakeCloneOps capped;
  capped.ficloneError = EXDEV;
  walk.cloneOps = &capped;
  walk.maxCopyBytes = 1499;
  calls.clear();
  const NimbarError e = errorOf([&] { run(walk); });
  EXPECT_EQ(e.code(), Code::capacity);
  EXPECT_EQ(e.message(), "The project is " + fileSizeText(1500) +
                             " and this volume can't clone files, so Nimbar would have to copy it. Copies above " +
                             fileSizeText(1499) +
                             " are not made. Put the data folder on the project's volume, on a file system that can "
                             "clone files (btrfs or XFS).");
  EXPECT_EQ(fileSizeText(5368709120), "5.37 GB");
  EXPECT_EQ(capped.copyCalls, 0);
  EXPECT_TRUE(calls.empty());

  // beforeCopy's own error is what the walk throws.
  fs::remove_all(path("dst"));
  mkdir("dst");
  CloneWalk budget = copying();
  budget.beforeCopy = [](std::int64_t) { throw NimbarError(Code::capacity, "over the run's budget"); };
  EXPECT_EQ(errorOf([&] { run(budget); }).message(), "over the run's budget");

  // A volume that clones never measures, whatever the cap.
  fs::remove_all(path("dst"));
  mkdir("dst");
  CloneWalk clones;
  FakeCloneOps ok;
  clones.cloneOps = &ok;
  clones.maxCopyBytes = 1;
  clones.beforeCopy = [&](std::int64_t total) { calls.push_back(total); };
  const Report report = run(clones);
  EXPECT_FALSE(report.copied);
  EXPECT_EQ(report.bytes, 1500);
  EXPECT_TRUE(calls.empty());
}

TEST_F(CloneWalkTest, ASecondNameDifferingInCaseStopsOnACaseIgnoringDestination) {
  write("src/README", "one");
  write("src/readme", "two");
  CloneWalk walk;
  FakeCloneOps ops;
  ops.namesIgnoreCase = true;
  walk.cloneOps = &ops;
  const NimbarError e = errorOf([&] { run(walk); });
  EXPECT_EQ(e.code(), Code::internal);
  EXPECT_EQ(e.message(), std::string("Can't clone readme: ") + std::strerror(EEXIST) + ".");

  // Every create is exclusive: an entry already in the destination is never overwritten.
  fs::remove_all(path("src/readme"));
  fs::remove_all(path("dst"));
  mkdir("dst");
  write("dst/README", "kept");
  const NimbarError copy = errorOf([&] { run(copying()); });
  EXPECT_EQ(copy.message(), std::string("Can't make README: ") + std::strerror(EEXIST) + ".");
  EXPECT_EQ(read(path("dst/README")), "kept");
}

TEST_F(CloneWalkTest, AFileReplacedBetweenItsStatusAndItsOpeningIsAConflict) {
  write("src/a", "original");
  write("src/other", "replacement");
  CloneWalk walk;
  FakeCloneOps ops;
  ops.beforeSourceOpen = [&](const char* name) {
    if (std::string(name) == "a") fs::rename(path("src/other"), path("src/a"));
  };
  walk.cloneOps = &ops;
  const NimbarError e = errorOf([&] { run(walk); });
  EXPECT_EQ(e.code(), Code::conflict);
  EXPECT_EQ(e.message(), "a changed while it was being copied.");

  // An entry that vanished after the listing is passed over.
  fs::remove_all(path("dst"));
  mkdir("dst");
  write("src/b", "b");
  write("src/c", "c");
  FakeCloneOps vanish;
  vanish.beforeSourceOpen = [&](const char* name) {
    if (std::string(name) == "a") fs::remove(path("src/b"));
  };
  walk.cloneOps = &vanish;
  EXPECT_EQ(run(walk).files, 2);
}

TEST_F(CloneWalkTest, KeepsUserAttributesOfCopiedFiles) {
  const fs::path p = write("src/tagged", "x");
  if (::setxattr(p.c_str(), "user.origin", "web", 3, 0) != 0) GTEST_SKIP() << "no user attributes on this file system";
  run(copying());
  char value[16] = {};
  ASSERT_EQ(::getxattr(path("dst/tagged").c_str(), "user.origin", value, sizeof value), 3);
  EXPECT_STREQ(value, "web");
}

TEST_F(CloneWalkTest, UsesRealReflinksWhereTheFileSystemHasThem) {
  const fs::path p = write("src/data", std::string(1 << 16, 'r'));
  {
    const UniqueFd a(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd b(::open(path("probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (::ioctl(b.get(), FICLONE, a.get()) != 0)
      GTEST_SKIP() << "the temporary folder's file system cannot reflink (" << std::strerror(errno) << ")";
  }
  const Report report = run(CloneWalk());
  EXPECT_FALSE(report.copied);
  EXPECT_EQ(read(path("dst/data")), read(p));
}

TEST_F(CloneWalkTest, LeavesNoDescriptorOpen) {
  write("src/a/b/c", "x");
  link("a", "src/l");
  const int before = testing::openFdCount();
  run(copying());
  fs::remove_all(path("dst"));
  mkdir("dst");
  CloneWalk failing;
  failing.maxEntries = 2;
  (void)errorOf([&] { run(failing); });
  EXPECT_EQ(testing::openFdCount(), before);
}

}  // namespace
}  // namespace nimbar::daemon

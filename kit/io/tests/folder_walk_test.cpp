#include "kit/io/folder_walk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kit/io/unique_fd.h"

namespace nimbar::io {
namespace {

namespace fs = std::filesystem;

class FolderWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nimbar-walk-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_.valid());
    struct stat st {};
    ASSERT_EQ(::fstat(dir_.get(), &st), 0);
    device_ = st.st_dev;
  }
  void TearDown() override {
    // Read-only folders left by a failed test would stop remove_all for an ordinary user.
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, ignored);
    }
    fs::remove_all(root_, ignored);
  }

  void write(const fs::path& p, std::size_t bytes) {
    fs::create_directories((root_ / p).parent_path());
    std::ofstream(root_ / p, std::ios::binary) << std::string(bytes, 'x');
  }
  // A chain of folders "d/d/d..." `levels` deep below `top` with a file at the bottom.
  void deepChain(const fs::path& top, int levels) {
    fs::create_directories(root_ / top);
    UniqueFd at(::open((root_ / top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < levels; ++i) {
      ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0);
      at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(at.valid());
    }
    UniqueFd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::write(file.get(), "data", 4), 4);
  }
  std::int64_t allocated(const fs::path& p) const {
    struct stat st {};
    EXPECT_EQ(::lstat((root_ / p).c_str(), &st), 0);
    return static_cast<std::int64_t>(st.st_blocks) * 512;
  }
  UniqueFd open(const fs::path& p) const {
    return UniqueFd(::open((root_ / p).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  fs::path root_;
  UniqueFd dir_;
  dev_t device_{};
};

TEST_F(FolderWalk, RemovesTreeWithReadOnlyFoldersAndLinksWithoutFollowingThem) {
  write("run/a/b/file", 10);
  write("run/ro/inside", 10);
  write("outside/keep", 10);
  fs::create_directory_symlink(root_ / "outside", root_ / "run/a/link");
  fs::create_symlink(root_ / "outside/keep", root_ / "run/filelink");
  ASSERT_EQ(::mkfifo((root_ / "run/pipe").c_str(), 0600), 0);
  fs::permissions(root_ / "run/ro", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(root_ / "run/a/b", fs::perms::none);

  EXPECT_EQ(removeTree(dir_.get(), "run", device_), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "run")));
  EXPECT_TRUE(fs::exists(root_ / "outside/keep"));
}

TEST_F(FolderWalk, RemovingALinkToAFolderRemovesOnlyTheLink) {
  write("target/keep", 10);
  fs::create_directory_symlink(root_ / "target", root_ / "run");
  EXPECT_EQ(removeTree(dir_.get(), "run", device_), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "run")));
  EXPECT_TRUE(fs::exists(root_ / "target/keep"));
}

TEST_F(FolderWalk, MissingEntryIsNothingToRemove) {
  EXPECT_EQ(removeTree(dir_.get(), "absent", device_), std::nullopt);
}

TEST_F(FolderWalk, DepthLimitAllowsLevel256AndRefusesLevel257) {
  // Below "ok" the file lies 256 levels down (level 0 is "ok" itself); below "deep" 257.
  deepChain("ok", 255);
  deepChain("deep", 256);
  EXPECT_EQ(removeTree(dir_.get(), "ok", device_), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "ok"));
  EXPECT_EQ(removeTree(dir_.get(), "deep", device_), (WalkFailure{"f", ELOOP}));
  EXPECT_TRUE(fs::exists(root_ / "deep"));

  TreeSize size;
  UniqueFd deep = open("deep");
  EXPECT_EQ(measureInside(deep.get(), "top", device_, size), (WalkFailure{"f", ELOOP}));
  UniqueFd shallow = open("deep/d");
  EXPECT_EQ(measureInside(shallow.get(), "top", device_, size), std::nullopt);
  std::string bottom = "deep";
  for (int i = 0; i < 256; ++i) bottom += "/d";
  EXPECT_EQ(size.apparentBytes, allocated(bottom + "/f"));
}

TEST_F(FolderWalk, NeverEntersAFolderOfAnotherDevice) {
  // The device is the seam: a walk told to stay on another device sees every folder as a mount.
  write("run/sub/file", 10);
  write("run/top", 10);
  const dev_t other = device_ + 1;
  EXPECT_EQ(removeTree(dir_.get(), "run", other), (WalkFailure{"run", EXDEV}));
  EXPECT_TRUE(fs::exists(root_ / "run/sub/file"));

  UniqueFd run = open("run");
  TreeSize size{1, 1};
  EXPECT_EQ(measureInside(run.get(), "the run folder", other, size), std::nullopt);
  EXPECT_EQ(size, (TreeSize{0, 0}));
  // A file on another device is still removed: only folders are entered.
  UniqueFd runFd = open("run");
  EXPECT_EQ(removeTree(runFd.get(), "top", other, 1), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "run/top"));
}

TEST_F(FolderWalk, MeasuresHardLinkedFilesOnceAndNeverFollowsLinks) {
  write("run/a", 100'000);
  write("run/sub/b", 5'000);
  write("outside/big", 1'000'000);
  fs::create_hard_link(root_ / "run/a", root_ / "run/sub/a-again");
  fs::create_symlink(root_ / "outside/big", root_ / "run/link");
  fs::create_directory_symlink(root_ / "outside", root_ / "run/folderlink");

  UniqueFd run = open("run");
  TreeSize size;
  ASSERT_EQ(measureInside(run.get(), "the run folder", device_, size), std::nullopt);
  const std::int64_t expected = allocated("run/a") + allocated("run/sub/b");
  EXPECT_EQ(size.apparentBytes, expected);
  // Nothing here is shared with a clone, so every block is the run's own.
  EXPECT_EQ(size.bytes, expected);
}

TEST_F(FolderWalk, MeasuringPassesOverAFolderItMayNotOpen) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  write("run/closed/file", 10'000);
  write("run/open", 10'000);
  fs::permissions(root_ / "run/closed", fs::perms::none);
  UniqueFd run = open("run");
  TreeSize size;
  ASSERT_EQ(measureInside(run.get(), "the run folder", device_, size), std::nullopt);
  EXPECT_EQ(size.apparentBytes, allocated("run/open"));
}

TEST_F(FolderWalk, VisitorSeesEntriesInOrderAndCanStopTheWalk) {
  write("top/one/two", 1);
  write("top/file", 1);
  struct Recorder : FolderVisitor {
    std::vector<std::string> seen;
    int onEntry(const WalkEntry& e) override {
      seen.push_back("file " + std::string(e.name) + "@" + std::to_string(e.depth));
      return e.name == "two" ? EPERM : 0;
    }
    int onEnterFolder(const WalkEntry& e, int fd) override {
      seen.push_back("enter " + std::string(e.name) + (fd >= 0 ? "" : "!"));
      return 0;
    }
    int onLeaveFolder(const WalkEntry& e) override {
      seen.push_back("leave " + std::string(e.name));
      return 0;
    }
  } recorder;
  const auto failed = walkEntry(dir_.get(), "top", device_, 0, recorder);
  EXPECT_EQ(failed, (WalkFailure{"two", EPERM}));
  ASSERT_GE(recorder.seen.size(), 3u);
  EXPECT_EQ(recorder.seen.front(), "enter top");
  EXPECT_NE(std::find(recorder.seen.begin(), recorder.seen.end(), "file two@2"), recorder.seen.end());
  EXPECT_EQ(std::find(recorder.seen.begin(), recorder.seen.end(), "leave top"), recorder.seen.end());
}

TEST_F(FolderWalk, VisitorCanSkipAFolderOrPassOverAnotherDevice) {
  write("top/keep/inner", 1);
  write("top/walk/inner", 1);
  struct Skipper : FolderVisitor {
    std::vector<std::string> seen;
    int onEntry(const WalkEntry& e) override {
      seen.push_back("file " + std::string(e.name));
      return 0;
    }
    int onEnterFolder(const WalkEntry& e, int) override {
      seen.push_back("enter " + std::string(e.name));
      return e.name == "keep" ? kSkipFolder : 0;
    }
    int onLeaveFolder(const WalkEntry& e) override {
      seen.push_back("leave " + std::string(e.name));
      return 0;
    }
    int onOtherDevice(const WalkEntry& e) override {
      seen.push_back("other " + std::string(e.name));
      return 0;
    }
  } skipper;
  ASSERT_EQ(walkEntry(dir_.get(), "top", device_, 0, skipper), std::nullopt);
  std::sort(skipper.seen.begin(), skipper.seen.end());
  EXPECT_EQ(skipper.seen, (std::vector<std::string>{"enter keep", "enter top", "enter walk", "file inner", "leave top",
                                                    "leave walk"}));
  // Every folder is "another device" to a walk told to stay on one it is not on.
  skipper.seen.clear();
  ASSERT_EQ(walkEntry(dir_.get(), "top", device_ + 1, 0, skipper), std::nullopt);
  EXPECT_EQ(skipper.seen, (std::vector<std::string>{"other top"}));
}

TEST_F(FolderWalk, PrivateSizeLeavesOutBlocksSharedWithAClone) {
  write("original", 256 * 1024);
  ASSERT_EQ(privateSize(dir_.get(), "original").value_or(allocated("original")), allocated("original"));
  UniqueFd source(::openat(dir_.get(), "original", O_RDONLY | O_CLOEXEC));
  UniqueFd clone(::openat(dir_.get(), "clone", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (::ioctl(clone.get(), FICLONE, source.get()) != 0) GTEST_SKIP() << "this file system cannot clone files";
  ::fsync(clone.get());
  EXPECT_EQ(privateSize(dir_.get(), "clone"), 0);
  UniqueFd run = open(".");
  TreeSize size;
  ASSERT_EQ(measureInside(run.get(), "here", device_, size), std::nullopt);
  EXPECT_EQ(size.bytes, 0);
  EXPECT_EQ(size.apparentBytes, allocated("original") + allocated("clone"));
}

TEST_F(FolderWalk, VisitorsOrderNamesSkipFoldersAndSeeWhichStepFailed) {
  write("top/b/inner", 1);
  write("top/a/inner", 1);
  write("top/skipped/inner", 1);
  write("top/unopened/inner", 1);
  struct Recorder : FolderVisitor {
    std::vector<std::string> seen;
    int onListed(int, int depth, std::vector<std::string>& names) override {
      std::sort(names.begin(), names.end());
      seen.push_back("listed@" + std::to_string(depth) + " " + std::to_string(names.size()));
      return 0;
    }
    int beforeFolder(const WalkEntry& e) override { return e.name == "unopened" ? kSkipFolder : 0; }
    int onEnterFolder(const WalkEntry& e, int) override {
      seen.push_back("enter " + std::string(e.name));
      return e.name == "skipped" ? kSkipFolder : 0;
    }
    int onLeaveFolder(const WalkEntry& e) override {
      seen.push_back("leave " + std::string(e.name));
      return 0;
    }
  } recorder;
  ASSERT_EQ(walkEntry(dir_.get(), "top", device_, 0, recorder), std::nullopt);
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"enter top", "listed@1 4", "enter a", "listed@2 1", "leave a",
                                                     "enter b", "listed@2 1", "leave b", "enter skipped",
                                                     "leave top"}));

  // A folder holding more names than allowed fails its listing, read no further.
  FolderVisitor plain;
  const auto failed = walkEntry(dir_.get(), "top", device_, 0, plain, WalkRules{.maxNames = 3});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, (WalkFailure{"top", E2BIG}));
  EXPECT_EQ(failed->step, WalkStep::listing);
  std::vector<std::string> names;
  EXPECT_EQ(listFolder(dir_.get(), names, 0), E2BIG);
}

}  // namespace
}  // namespace nimbar::io

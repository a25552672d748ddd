#include "guest/linux/internal/manifest/collector.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "guest/linux/internal/provision/fake_command.h"
#include "guest/linux/internal/provision/command.h"
#include "guest/linux/internal/run/tests/temp_root.h"

namespace nimbar::guest::manifest {
namespace {

namespace fs = std::filesystem;
using run::testing::TempRoot;

TEST(ParsePackages, SortsByNameThenArchitectureAndNamesABadLine) {
  auto parsed = ParsePackages("zlib1g\t1:1.2.13\tamd64\nlibc6\t2.36\tamd64\nlibc6\t2.36\ti386\n\nbase-files\t12.4\t\n");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, (std::vector<Package>{{"base-files", "12.4", ""},
                                           {"libc6", "2.36", "amd64"},
                                           {"libc6", "2.36", "i386"},
                                           {"zlib1g", "1:1.2.13", "amd64"}}));
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a\t1\tall\nb\t2\n", "dpkg-query line 2: want 3 fields, got \"b\\t2\""},
      {"\n\n\ta\tb\n", "dpkg-query line 3: want 3 fields, got \"\\ta\\tb\""},
      {"a\t1\tall\textra\n", "dpkg-query line 1: want 3 fields, got \"a\\t1\\tall\\textra\""},
  };
  for (const auto& c : cases) {
    auto bad = ParsePackages(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().text(), c.want);
  }
  auto empty = ParsePackages("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Packages, RunsDpkgQueryWithItsFormatAndWrapsItsFailure) {
  std::vector<std::string> seen;
  provision::FakeCommand runner([&](const std::string&, const std::vector<std::string>& args) -> result::Result<std::string> {
    seen = args;
    return std::string("bash\t5.2\tamd64\n");
  });
  Collector collector{"/", &runner, {}};
  auto packages = collector.Packages(task::Context());
  ASSERT_TRUE(packages);
  EXPECT_EQ(packages->size(), 1u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "-W");
  EXPECT_EQ(seen[1].size(), 41u);
  EXPECT_EQ(seen[1], "-f=${Package}\t${Version}\t${Architecture}\n");

  provision::FakeCommand failing([](const std::string&, const std::vector<std::string>&) -> result::Result<std::string> {
    return provision::exitError(2, "dpkg-query: no packages found\n");
  });
  auto failed = Collector{"/", &failing, {}}.Collect(task::Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "dpkg-query: exit status 2: dpkg-query: no packages found");
}

class SetuidWalk : public ::testing::Test {
 protected:
  void file(const std::string& rel, mode_t mode) {
    root_.write(rel, "x");
    ASSERT_EQ(::chmod((root_ / rel).c_str(), mode), 0);
  }
  TempRoot root_;
};

TEST_F(SetuidWalk, ListsSetIdPlainFilesWithTheirModesButNoLinks) {
  file("usr/bin/sudo", 04755);
  file("usr/bin/wall", 02755);
  file("usr/bin/both", 06711);
  file("usr/bin/sticky", 01755);
  file("usr/bin/plain", 0755);
  fs::create_symlink(root_ / "usr/bin/sudo", root_ / "usr/bin/link-to-sudo");
  Collector collector{root_.path(), nullptr, {}};
  auto files = collector.SetuidFiles(task::Context());
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(*files, (std::vector<SpecialFile>{{"/usr/bin/both", "6711", true, true},
                                              {"/usr/bin/sudo", "4755", true, false},
                                              {"/usr/bin/wall", "2755", false, true}}));
}

TEST_F(SetuidWalk, FoldersOnAnotherDeviceAreNotWalked) {
  file("usr/bin/sudo", 04755);
  file("mnt/other/bin/su", 04755);
  const struct stat* otherFolder = nullptr;
  struct stat other {};
  ASSERT_EQ(::stat((root_ / "mnt/other").c_str(), &other), 0);
  otherFolder = &other;
  // The seam stands in for a mount: "mnt/other" counts as another device.
  Collector collector{root_.path(), nullptr, [otherFolder](const struct stat& a, const struct stat& b) {
                        return b.st_ino != otherFolder->st_ino && a.st_dev == b.st_dev;
                      }};
  auto files = collector.SetuidFiles(task::Context());
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<SpecialFile>{{"/usr/bin/sudo", "4755", true, false}}));
}

TEST_F(SetuidWalk, ACancelledContextEndsTheWalkWithItsError) {
  file("a/b/c", 04755);
  task::Context ctx;
  ctx.stop();
  auto files = Collector{root_.path(), nullptr, {}}.SetuidFiles(ctx);
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().is(task::ErrCanceled()));
  EXPECT_FALSE((Collector{root_ / "missing", nullptr, {}}.SetuidFiles(task::Context())));
}

TEST_F(SetuidWalk, ASetIdFileOnAMountedFileSystemIsNotListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  file("usr/bin/sudo", 04755);
  std::filesystem::create_directories(root_ / "mnt/tmpfs");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(10);
    if (::mount("tmpfs", (root_ / "mnt/tmpfs").c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(11);
    file("mnt/tmpfs/su", 04755);
    auto files = Collector{root_.path(), nullptr, {}}.SetuidFiles(task::Context());
    const bool ok = files && *files == std::vector<SpecialFile>{{"/usr/bin/sudo", "4755", true, false}};
    ::umount2((root_ / "mnt/tmpfs").c_str(), MNT_DETACH);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong list, 10-11: no mount namespace";
}

TEST(Packages, ParsesThisMachinesPackageDatabase) {
  provision::Command command;
  if (!command.Run(task::Context(), "dpkg-query", {"--version"})) GTEST_SKIP() << "no dpkg-query here";
  auto packages = Collector{"/", &command, {}}.Packages(task::Context());
  ASSERT_TRUE(packages) << packages.error().text();
  EXPECT_FALSE(packages->empty());
  EXPECT_TRUE(std::is_sorted(packages->begin(), packages->end(), [](const Package& a, const Package& b) {
    return a.Name < b.Name || (a.Name == b.Name && a.Architecture < b.Architecture);
  }));
}

}  // namespace
}  // namespace nimbar::guest::manifest

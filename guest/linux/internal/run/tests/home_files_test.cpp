#include "guest/linux/internal/run/home_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guest/linux/internal/run/tests/temp_root.h"
#include "kit/guest/configure_run.h"

namespace nimbar::guest::run {
namespace {

using ::testing::HasSubstr;
using testing::slurp;
using testing::statOf;
using testing::TempRoot;
namespace fs = std::filesystem;

RunHomeFile file(std::string path, std::string data = "x", std::string mode = "0600") {
  return RunHomeFile{std::move(path), std::move(mode), toBytes(data)};
}

TEST(WriteHomeFiles, RefusesTheWholeListBeforeWritingAnything) {
  TempRoot home;
  std::vector<RunHomeFile> seventeen(17, file("a"));
  std::vector<RunHomeFile> big(16, file("a", std::string(16384, 'x')));
  big.back().data.push_back(std::byte{'x'});
  struct Case {
    std::vector<RunHomeFile> files;
    std::string want;
  } cases[] = {
      {seventeen, "17 home files, more than 16"},
      {big, "home files hold 262145 bytes, more than 262144"},
      {{file("ok"), file("")}, "home file: empty path"},
      {{file("ok"), file("/etc/passwd")}, "home file \"/etc/passwd\": absolute path"},
      {{file("a//b")}, "home file \"a//b\": component \"\" is not allowed"},
      {{file("a/")}, "home file \"a/\": component \"\" is not allowed"},
      {{file("./a")}, "home file \"./a\": component \".\" is not allowed"},
      {{file("a/../b")}, "home file \"a/../b\": component \"..\" is not allowed"},
      {{file(std::string("a\0b", 3))}, "home file \"a\\x00b\": NUL in path"},
      {{file("ok"), file("m", "x", "600")}, "home file \"m\": mode \"600\" is not valid"},
      {{file("m", "x", "0680")}, "home file \"m\": mode \"0680\" is not valid"},
      {{file("m", "x", "4755")}, "home file \"m\": mode \"4755\" is not valid"},
  };
  for (const auto& c : cases) {
    result::Status s = WriteHomeFiles(home.path(), ::getuid(), ::getgid(), c.files);
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_EQ(s.error().text(), c.want);
  }
  EXPECT_TRUE(fs::is_empty(home.path()));
  EXPECT_TRUE(WriteHomeFiles("relative", 0, 0, {}).ok()) << "nothing to write: the home is not looked at";
  EXPECT_EQ(WriteHomeFiles("relative", 0, 0, std::vector{file("a")}).error().text(), "home \"relative\" is not absolute");
}

TEST(WriteHomeFiles, WritesFilesMakingOwnedFoldersAndReplacingPlainFiles) {
  TempRoot home;
  fs::create_directories(home / "existing");
  fs::permissions(home / "existing", fs::perms(0751));
  home.write("existing/old", "old");
  ino_t oldInode = statOf(home / "existing/old").st_ino;
  std::ifstream holdOld(home / "existing/old");  // keeps the old inode from being reused
  std::vector<RunHomeFile> files = {file(".config/agent/settings.json", "{}", "0644"), file("existing/old", "new", "0400")};
  uid_t uid = ::getuid() == 0 ? 1234 : ::getuid();
  gid_t gid = ::getuid() == 0 ? 4321 : ::getgid();
  ASSERT_TRUE(WriteHomeFiles(home.path(), uid, gid, files).ok());
  EXPECT_EQ(slurp(home / ".config/agent/settings.json"), "{}");
  struct stat made = statOf(home / ".config/agent");
  EXPECT_EQ(made.st_mode & 07777, 0700u);
  EXPECT_EQ(made.st_uid, uid);
  EXPECT_EQ(made.st_gid, gid);
  struct stat f = statOf(home / ".config/agent/settings.json");
  EXPECT_EQ(f.st_mode & 07777, 0644u);
  EXPECT_EQ(f.st_uid, uid);
  EXPECT_EQ(statOf(home / "existing").st_mode & 07777, 0751u) << "an existing folder keeps its mode";
  EXPECT_EQ(slurp(home / "existing/old"), "new");
  EXPECT_EQ(statOf(home / "existing/old").st_mode & 07777, 0400u);
  EXPECT_NE(statOf(home / "existing/old").st_ino, oldInode);
}

TEST(WriteHomeFiles, NeverFollowsALink) {
  TempRoot home;
  TempRoot outside;
  fs::create_directory_symlink(outside.path(), home / "linked");
  fs::create_symlink(outside / "target", home / "file");
  fs::create_directories(home / "folder");
  result::Status s = WriteHomeFiles(home.path(), ::getuid(), ::getgid(), std::vector{file("linked/a")});
  EXPECT_THAT(s.error().text(), HasSubstr("home file \"linked/a\": linked is not a plain folder: "));
  s = WriteHomeFiles(home.path(), ::getuid(), ::getgid(), std::vector{file("ok"), file("file"), file("after")});
  EXPECT_EQ(s.error().text(), "home file \"file\": a link is in the way");
  EXPECT_TRUE(fs::exists(home / "ok")) << "files before the failure stay";
  EXPECT_FALSE(fs::exists(home / "after"));
  s = WriteHomeFiles(home.path(), ::getuid(), ::getgid(), std::vector{file("folder")});
  EXPECT_EQ(s.error().text(), "home file \"folder\": something that is not a plain file is in the way");
  EXPECT_TRUE(fs::is_empty(outside.path()));

  fs::create_directory_symlink(home.path(), outside / "home");
  s = WriteHomeFiles(outside / "home", ::getuid(), ::getgid(), std::vector{file("a")});
  EXPECT_THAT(s.error().text(), HasSubstr("open home " + (outside / "home") + ": "));
}

}  // namespace
}  // namespace nimbar::guest::run

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "guest/linux/internal/result/format.h"
#include "guest/linux/internal/run/system_files.h"
#include "guest/linux/internal/run/tests/temp_root.h"
#include "kit/guest/configure_run.h"

namespace nimbar::guest::run {
namespace {

namespace fs = std::filesystem;
using testing::TempRoot;

RunSystemFile file(std::string path, std::string text, std::string mode = "0644") {
  RunSystemFile f;
  f.path = std::move(path);
  f.mode = std::move(mode);
  for (char c : text) f.data.push_back(static_cast<std::byte>(c));
  return f;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string errorText(const result::Status& s) { return s ? std::string("ok") : s.error().text(); }

class SystemFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir((root / "etc").c_str(), 0755), 0); }
  result::Status write(std::vector<RunSystemFile> files) { return writeSystemFiles(root / "etc", ::getuid(), ::getgid(), files); }
  TempRoot root;
};

TEST_F(SystemFiles, RefusesBadListsBeforeWritingAnything) {
  struct Case {
    std::vector<RunSystemFile> files;
    std::string error;
  };
  const Case cases[] = {
      {std::vector<RunSystemFile>(5, file("/etc/a", "")), "5 system files, more than 4"},
      {{file("/etc/a", std::string(8000, 'x')), file("/etc/b", std::string(193, 'y'))}, "system files hold 8193 bytes, more than 8192"},
      {{file("/etc/a/../b", "")}, "system file \"/etc/a/../b\": path is not clean"},
      {{file("/etc//a", "")}, "system file \"/etc//a\": path is not clean"},
      {{file("/etc/a/", "")}, "system file \"/etc/a/\": path is not clean"},
      {{file("/etc/", "")}, "system file \"/etc/\": path is not clean"},
      {{file("/etc", "")}, "system file \"/etc\": not below /etc/"},
      {{file("/usr/a", "")}, "system file \"/usr/a\": not below /etc/"},
      {{file("/etcx/a", "")}, "system file \"/etcx/a\": not below /etc/"},
      {{file(std::string("/etc/a\0b", 8), "")}, "system file \"/etc/a\\x00b\": NUL in path"},
      {{file("/etc/" + std::string(252, 'p'), "")}, "system file: path longer than 256 bytes"},
      {{file("/etc/a", "", "0755")}, "system file \"/etc/a\": mode \"0755\" is not 0644 or 0600"},
      {{file("/etc/ok", "1"), file("/etc/a", ""), file("/etc/a", "")}, "system file \"/etc/a\": named twice"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(write(c.files)), c.error);
  EXPECT_FALSE(fs::exists(root / "etc/ok"));
  EXPECT_EQ(errorText(writeSystemFiles("etc", 0, 0, std::vector{file("/etc/a", "")})), "system root \"etc\" is not absolute");
  EXPECT_TRUE(write({}));
}

TEST_F(SystemFiles, MakesFoldersAndReplacesFilesWhole) {
  ASSERT_TRUE(write({file("/etc/one/two/hosts.conf", "first", "0600"), file("/etc/top", "t")}));
  for (const char* folder : {"etc/one", "etc/one/two"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root / folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    EXPECT_EQ(st.st_uid, ::getuid());
  }
  struct stat before {};
  ASSERT_EQ(::stat((root / "etc/one/two/hosts.conf").c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(root / "etc/one/two/hosts.conf"), "first");

  ASSERT_TRUE(write({file("/etc/one/two/hosts.conf", "second")}));
  struct stat after {};
  ASSERT_EQ(::stat((root / "etc/one/two/hosts.conf").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(slurp(root / "etc/one/two/hosts.conf"), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "etc/one/two"), fs::directory_iterator()), 1);
}

TEST_F(SystemFiles, RefusesLinksAndOpenFoldersOnTheWay) {
  ASSERT_EQ(::mkdir((root / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root / "elsewhere").c_str(), (root / "etc/l").c_str()), 0);
  EXPECT_EQ(errorText(write({file("/etc/l/f", "x")})).rfind("system file \"/etc/l/f\": l is not a plain folder: ", 0), 0u);
  EXPECT_FALSE(fs::exists(root / "elsewhere/f"));

  ASSERT_EQ(::mkdir((root / "etc/w").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root / "etc/w").c_str(), 0777), 0);
  EXPECT_EQ(errorText(write({file("/etc/w/f", "x")})), "system file \"/etc/w/f\": w: folder mode 0777 is writable by group or other");
  ASSERT_EQ(::chmod((root / "etc").c_str(), 0775), 0);
  EXPECT_EQ(errorText(write({file("/etc/f", "x")})),
            "system file \"/etc/f\": " + (root / "etc") + ": folder mode 0775 is writable by group or other");
}

TEST_F(SystemFiles, AFailedReplaceLeavesNoTemporaryFile) {
  auto saved = systemTempName;
  systemTempName = [] { return result::Result<std::string>(std::string(".nimbar-0000000000000000.tmp")); };
  ASSERT_EQ(::mkdir((root / "etc/target").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "etc/target/inside").c_str(), 0755), 0);
  auto s = write({file("/etc/target", "x")});
  systemTempName = saved;
  EXPECT_FALSE(s);
  EXPECT_FALSE(fs::exists(root / "etc/.nimbar-0000000000000000.tmp"));
  EXPECT_TRUE(fs::is_directory(root / "etc/target/inside"));
}

TEST(OpenBeneath, OpensAndCreatesWithoutFollowingLinks) {
  TempRoot root;
  for (const char* rel : {"", "a//b", "a/./b", "../x", "a/"}) {
    auto r = openBeneath(root.path(), rel, true, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the VM-local path " + result::quote(rel) + " is not clean");
  }
  auto made = openBeneath(root.path(), "mnt/share/work", true, true);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(fs::is_directory(root / "mnt/share/work"));
  EXPECT_TRUE(openBeneath(root.path(), "mnt/share/work", false, false));

  auto missingMiddle = openBeneath(root.path(), "x/y", true, false);
  ASSERT_FALSE(missingMiddle);
  EXPECT_TRUE(missingMiddle.error().is(result::ErrSkipTarget()));
  EXPECT_EQ(missingMiddle.error().text(), "not a plain folder: x/y (no such file or directory)");

  ASSERT_EQ(::symlink((root / "mnt").c_str(), (root / "link").c_str()), 0);
  root.write("plain", "f");
  for (const char* rel : {"link/share", "mnt/link", "plain", "link"}) {
    if (std::string(rel) == "mnt/link") {
      ASSERT_EQ(::symlink("/", (root / "mnt/link").c_str()), 0);
    }
    auto r = openBeneath(root.path(), rel, true, true);
    ASSERT_FALSE(r) << rel;
    EXPECT_TRUE(r.error().is(result::ErrSkipTarget())) << r.error().text();
    EXPECT_EQ(r.error().text().rfind(std::string("not a plain folder: ") + rel + " (", 0), 0u) << r.error().text();
  }
  auto badRoot = openBeneath(root / "link", "share", false, false);
  ASSERT_FALSE(badRoot);
  EXPECT_EQ(badRoot.error().text().rfind("open " + (root / "link") + ": ", 0), 0u);
}

}  // namespace
}  // namespace nimbar::guest::run

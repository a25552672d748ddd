#include "daemon/nimbard/cli/daemon_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace nimbar::daemon {
namespace {

DaemonEnvironment environment() {
  return DaemonEnvironment{"/home/u", "/work/dir", 0, std::nullopt, DaemonOutput({}, {}), std::nullopt};
}

TEST(DaemonEnvironment, MakesPathsAbsoluteByOneRule) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"~", "/home/u"},
      {"~/", "/home/u"},
      {"~/a/../b", "/home/u/b"},
      {"~other/x", "/work/dir/~other/x"},
      {"", "/work/dir"},
      {"a/./b/", "/work/dir/a/b"},
      {"/x/../y", "/y"},
      {"../..", "/"},
      {"/", "/"},
  };
  const DaemonEnvironment env = environment();
  for (const auto& [path, absolute] : cases) EXPECT_EQ(env.absolutePath(path), absolute) << path;
}

TEST(DaemonEnvironment, LiveReadsOnlyAbsoluteHomeAndDataFolders) {
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const std::string savedXdg = xdg ? xdg : "";
  ::setenv("HOME", "/some/home", 1);
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  auto env = DaemonEnvironment::live();
  EXPECT_EQ(env.homeDirectory, "/some/home");
  EXPECT_EQ(env.xdgDataHome, "/x/data");
  EXPECT_EQ(env.currentDirectory, std::filesystem::current_path().string());
  EXPECT_GT(env.physicalMemory, 0u);
  ::setenv("HOME", "relative", 1);  // not absolute: the password entry's folder instead
  ::setenv("XDG_DATA_HOME", "relative", 1);
  env = DaemonEnvironment::live();
  EXPECT_TRUE(env.homeDirectory.starts_with("/")) << env.homeDirectory;
  EXPECT_EQ(env.xdgDataHome, std::nullopt);
  ::setenv("HOME", home.c_str(), 1);
  if (xdg) {
    ::setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

class AppContents : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "nimbard-env-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path program(const std::filesystem::path& folder) {
    std::filesystem::create_directories(root_ / folder);
    std::ofstream(root_ / folder / "nimbard") << "x";
    return root_ / folder / "nimbard";
  }
  std::filesystem::path root_;
};

TEST_F(AppContents, IsTheFolderAboveBinInsideNimbar) {
  const auto exe = program("nimbar/bin");
  EXPECT_EQ(DaemonEnvironment::appContentsOf(exe), root_ / "nimbar");

  // Started through a link from elsewhere: the link is resolved first.
  std::filesystem::create_symlink(exe, root_ / "nimbard-link");
  EXPECT_EQ(DaemonEnvironment::appContentsOf(root_ / "nimbard-link"), root_ / "nimbar");

  EXPECT_EQ(DaemonEnvironment::appContentsOf(program("nimbar/BIN")), std::nullopt);
  EXPECT_EQ(DaemonEnvironment::appContentsOf(program("other/bin")), std::nullopt);
  EXPECT_EQ(DaemonEnvironment::appContentsOf(program("Nimbar/bin")), std::nullopt);
  EXPECT_EQ(DaemonEnvironment::appContentsOf(program("build")), std::nullopt);
}

}  // namespace
}  // namespace nimbar::daemon

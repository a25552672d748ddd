// The live host's mounts, each run in a forked child inside a private mount namespace so that
// nothing it mounts outlives the child. Skipped unless the tests run as root.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "guest/linux/internal/run/host.h"
#include "guest/linux/internal/run/tests/temp_root.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::run {
namespace {

using testing::TempRoot;
namespace fs = std::filesystem;

// Runs `check` in a child with a private mount namespace; its text (empty: passed) comes back.
std::string inPrivateMounts(const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      text = "private mount namespace: " + std::to_string(errno);
    else
      text = check();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "the child died";
  return out;
}

bool mounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + path + " ") != std::string::npos) return true;
  return false;
}

class OsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  }
  TempRoot root;
  osHost host;
};

TEST_F(OsHost, BindsAndBindsReadOnlyOnHeldFoldersAndDetachesLazily) {
  root.write("src/file", "data");
  fs::create_directories(root / "rw");
  fs::create_directories(root / "ro");
  std::string failure = inPrivateMounts([&]() -> std::string {
    UniqueFd rw(::open((root / "rw").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd ro(::open((root / "ro").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (auto s = host.Bind(root / "src", fdPath(rw.get())); !s) return "bind: " + s.error().text();
    if (!fs::exists(root / "rw/file")) return "the bind shows nothing";
    if (auto s = host.BindReadOnly(root / "src", fdPath(ro.get())); !s) return "bindro: " + s.error().text();
    int fd = ::open((root / "ro/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EROFS) return "the read-only bind took a write";
    UniqueFd busy(::open((root / "ro/file").c_str(), O_RDONLY | O_CLOEXEC));
    if (auto s = host.Unmount(root / "ro"); !s) return "unmount: " + s.error().text();
    if (mounted(root / "ro")) return "still mounted after a lazy detach";
    if (fs::exists(root / "ro/file")) return "the detached bind still shows";
    if (auto s = host.BindReadOnly(root / "missing", fdPath(ro.get())); s.ok()) return "a missing source was bound";
    if (mounted(root / "ro")) return "a failed read-only bind left a mount";
    // A folder bound read-only onto itself, as the share's volumes folder is.
    UniqueFd src(::open((root / "src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (auto s = host.BindReadOnly(fdPath(src.get()), fdPath(src.get())); !s) return "self: " + s.error().text();
    fd = ::open((root / "src/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EROFS) return "the folder bound onto itself took a write";
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST_F(OsHost, RefusesLinksAtMountPointsAndUnmountTargets) {
  fs::create_directories(root / "real/deeper");
  fs::create_directory_symlink(root / "real", root / "link");
  std::string failure = inPrivateMounts([&]() -> std::string {
    if (auto s = host.MakeMountPoint(root / "a/b/c"); !s) return "make: " + s.error().text();
    if (!fs::is_directory(root / "a/b/c")) return "the mount point was not made";
    auto s = host.MakeMountPoint(root / "link/deeper/x");
    if (s.ok() || !s.is(result::ErrSkipTarget())) return "a link on the way was followed";
    if (fs::exists(root / "real/deeper/x")) return "made a folder behind the link";
    if (auto b = host.Bind(root / "a", root / "real/deeper"); !b) return "bind: " + b.error().text();
    if (host.Unmount(root / "link").ok()) return "unmounted through a link";
    if (!mounted(root / "real/deeper")) return "the mount behind the link went";
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST_F(OsHost, BindsALocalFolderOverTheCheckedTargetOnly) {
  fs::create_directories(root / "ws/node_modules");
  fs::create_directories(root / "elsewhere");
  fs::create_directories(root / "local");
  fs::create_directory_symlink(root / "elsewhere", root / "ws/linked");
  std::string failure = inPrivateMounts([&]() -> std::string {
    auto skip = host.BindLocal(root / "ws", "linked", true, root / "local/1", 1000, 1000);
    if (skip.ok() || !skip.is(result::ErrSkipTarget())) return "a linked target was not skipped";
    if (auto s = host.BindLocal(root / "ws", "node_modules", false, root / "local/1", 1000, 1000); !s)
      return "bindlocal: " + s.error().text();
    struct stat st {};
    if (::stat((root / "local/1").c_str(), &st) != 0 || st.st_uid != 1000 || (st.st_mode & 07777) != 0755)
      return "the local folder is not 0755 for 1000";
    std::ofstream(root / "ws/node_modules/x") << "x";
    if (!fs::exists(root / "local/1/x")) return "the write did not land in the local folder";
    if (auto s = host.BindLocal(root / "ws", "made", true, root / "local/2", 1000, 1000); !s)
      return "create: " + s.error().text();
    if (!fs::is_directory(root / "ws/made")) return "the missing target was not made";
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST(OsHostFolders, IsDirAndReadDirDoNotFollowLinks) {
  TempRoot root;
  fs::create_directories(root / "d");
  fs::create_directory_symlink(root / "d", root / "l");
  root.write("f", "x");
  osHost host;
  EXPECT_TRUE(*host.IsDir(root / "d"));
  EXPECT_FALSE(*host.IsDir(root / "l"));
  EXPECT_FALSE(*host.IsDir(root / "missing"));
  auto entries = host.ReadDir(root.path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].Name, "d");
  EXPECT_TRUE((*entries)[0].Dir);
  EXPECT_EQ((*entries)[2].Name, "l");
  EXPECT_FALSE((*entries)[2].Dir);
  EXPECT_TRUE((*entries)[2].Link);
  EXPECT_EQ((MountFlags{true, true}).String(), "nosuid,nodev");
  EXPECT_EQ((MountFlags{false, true}).String(), "nodev");
  EXPECT_EQ(MountFlags{}.String(), "");
}

}  // namespace
}  // namespace nimbar::guest::run

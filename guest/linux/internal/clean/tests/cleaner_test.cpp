#include "guest/linux/internal/clean/cleaner.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "guest/linux/internal/provision/fake_command.h"
#include "guest/linux/internal/run/tests/temp_root.h"

namespace nimbar::guest::clean {
namespace {

namespace fs = std::filesystem;
using run::testing::TempRoot;

std::string errorOf(const result::Status& s) { return s ? std::string("ok") : s.error().text(); }

class Clean : public ::testing::Test {
 protected:
  bool exists(const std::string& rel) const {
    std::error_code ec;
    return fs::symlink_status(root_ / rel, ec).type() != fs::file_type::not_found;
  }
  void link(const std::string& target, const std::string& rel) const {
    fs::create_directories(fs::path(root_ / rel).parent_path());
    fs::create_symlink(target, root_ / rel);
  }
  Cleaner cleaner() { return Cleaner{root_.path(), &runner_}; }

  TempRoot root_;
  TempRoot outside_;
  provision::FakeCommand runner_;
};

TEST_F(Clean, RefusesABadProjectPathBeforeTouchingAnything) {
  root_.write("root/.bash_history", "ls\n");
  for (const char* bad : {"relative/path", "/", "/a/..", "//"}) {
    EXPECT_EQ(errorOf(cleaner().Clean(task::Context(), bad)),
              "project path \"" + std::string(bad) + "\" must be absolute and not the root");
  }
  EXPECT_TRUE(exists("root/.bash_history"));
}

TEST_F(Clean, CleansTheImageAndKeepsTheFoldersItEmpties) {
  root_.write("usr/local/share/ca-certificates/nimbar-build-ca.crt", "pem");
  root_.write("root/.bash_history", "ls\n");
  root_.write("root/.claude.json", "{}");
  root_.write("home/bob/.python_history", "1+1\n");
  root_.write("home/bob/notes.txt", "keep me");
  root_.write("home/plainfile", "not a home");
  root_.write("var/log/apt/history.log", "log");
  root_.write("var/log/syslog", "log");
  root_.write("tmp/x/y/z", "t");
  root_.write("var/lib/nimbar/steps/step-1.sh", "echo");
  root_.write("var/lib/other/keep", "k");
  outside_.write("precious", "p");
  link(outside_.path(), "var/tmp");
  link(outside_.path() + "/precious", "var/log/link-out");
  ASSERT_TRUE(cleaner().Clean(task::Context(), "/workspace/project"));

  EXPECT_FALSE(exists("usr/local/share/ca-certificates/nimbar-build-ca.crt"));
  EXPECT_EQ(runner_.calls(), std::vector<std::string>{"update-ca-certificates --fresh"});
  EXPECT_FALSE(exists("root/.bash_history"));
  EXPECT_FALSE(exists("root/.claude.json"));
  EXPECT_FALSE(exists("home/bob/.python_history"));
  EXPECT_TRUE(exists("home/bob/notes.txt"));
  EXPECT_TRUE(exists("home/plainfile"));
  EXPECT_TRUE(fs::is_directory(root_ / "var/log"));
  EXPECT_TRUE(fs::is_empty(root_ / "var/log"));
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  EXPECT_TRUE(fs::is_symlink(root_ / "var/tmp"));
  EXPECT_TRUE(fs::exists(outside_ / "precious"));
  EXPECT_FALSE(exists("var/lib/nimbar"));
  EXPECT_TRUE(exists("var/lib/other/keep"));
  // /etc was missing: made, with an empty machine id of mode 0444.
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "etc/machine-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST_F(Clean, AnExistingMachineIdIsEmptiedAndAnAbsentCARefreshesNothing) {
  root_.write("etc/machine-id", "0123456789abcdef\n");
  ::chmod((root_ / "etc/machine-id").c_str(), 0644);
  ASSERT_TRUE(cleaner().Clean(task::Context(), ""));
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_EQ(fs::file_size(root_ / "etc/machine-id"), 0u);
}

TEST_F(Clean, AProjectCopyInTheImageAndAFailedRefreshAreReportedWhileEveryStepRuns) {
  root_.write("usr/local/share/ca-certificates/nimbar-build-ca.crt", "pem");
  root_.write("workspace/project/file", "x");
  root_.write("root/.viminfo", "v");
  provision::FakeCommand failing([](const std::string&, const std::vector<std::string>&) -> result::Result<std::string> {
    return provision::exitError(2, "no store\n");
  });
  const auto cleaned = Cleaner{root_.path(), &failing}.Clean(task::Context(), "/workspace/project");
  EXPECT_EQ(errorOf(cleaned),
            "update-ca-certificates: exit status 2: no store\n"
            "the image contains /workspace/project, the project path: a step created it");
  EXPECT_FALSE(exists("root/.viminfo"));
  EXPECT_TRUE(exists("etc/machine-id"));
}

TEST_F(Clean, HomesAreRootThenTheFoldersOfHomeInNameOrder) {
  root_.write("home/zed/.keep", "");
  root_.write("home/amy/.keep", "");
  root_.write("home/file", "");
  link(outside_.path(), "home/linked");
  EXPECT_EQ(cleaner().homes(), (std::vector<std::string>{"/root", "/home/amy", "/home/zed"}));
  EXPECT_EQ((Cleaner{root_ / "nothing", nullptr}.homes()), std::vector<std::string>{"/root"});
}

TEST_F(Clean, CredentialFilesAreReportedSortedLinksIncluded) {
  link("/nowhere", "root/.netrc");
  root_.write("root/.ssh/id_ed25519", "k");
  root_.write("root/.ssh/id_rsa.pub", "k");
  root_.write("root/.ssh/known_hosts", "h");
  root_.write("home/agent/.aws/credentials", "c");
  root_.write("home/agent/.claude/.credentials.json", "c");
  root_.write("home/agent/.config/gh/other.yml", "c");
  root_.write("home/agent/.docker", "a file, not a folder");
  SessionFindings findings;
  ASSERT_TRUE(cleaner().CheckSession(findings));
  EXPECT_EQ(findings.FoundFiles, (std::vector<std::string>{"/home/agent/.aws/credentials",
                                                           "/home/agent/.claude/.credentials.json", "/root/.netrc",
                                                           "/root/.ssh/id_ed25519", "/root/.ssh/id_rsa.pub"}));
  EXPECT_EQ(findings.PrivilegeFault, "");
}

struct Accounts {
  std::string name, passwd, group, sudoers, sudoersD, want;
};

TEST_F(Clean, PrivilegeFaultsOfAccountsAndSudoRules) {
  const std::string passwd = "root:x:0:0::/root:/bin/bash\nagent:x:1000:1000::/home/agent:/bin/bash\n";
  const std::string group = "root:x:0:\nagent:x:1000:\nusers:x:100:agent\n";
  const Accounts cases[] = {
      {"clean", passwd, group, "root ALL=(ALL:ALL) ALL\n", "", ""},
      {"second uid 0", passwd + "toor:x:0:0::/:/bin/sh\n", group, "", "", "the user toor has uid 0"},
      {"primary gid 0", "agent:x:1000:0::/home/agent:/bin/bash\n", group, "", "",
       "the primary group of agent has gid 0"},
      {"member of docker", passwd, group + "docker:x:998: bob , agent\n", "", "", "agent is in the group docker"},
      {"primary wheel", "agent:x:1000:10::/home/agent:/bin/bash\n", "wheel:x:10:\n", "", "",
       "the group wheel is the primary group of agent"},
      {"rule for agent", passwd, group, "agent ALL=(ALL) NOPASSWD: ALL\n", "", "/etc/sudoers names agent"},
      {"rule for %agent", passwd, group, "%agent ALL=(ALL) ALL\n", "", "/etc/sudoers names agent"},
      {"rule for the uid", passwd, group, "#1000 ALL=(ALL) ALL\n", "", "/etc/sudoers names agent"},
      {"rule for ALL", passwd, group, "ALL ALL=(ALL) ALL\n", "", "/etc/sudoers names agent"},
      {"rule for a group of the agent", passwd, group, "%users ALL=(ALL) ALL\n", "", "/etc/sudoers names agent"},
      {"rule for the primary gid", passwd, group, "%:#1000 ALL=(ALL) ALL\n", "", "/etc/sudoers names agent"},
      {"commented rule", passwd, group, "# agent ALL=(ALL) ALL\n#agent ALL=(ALL) ALL\n", "", ""},
      {"rule in sudoers.d", passwd, group, "", "agent ALL=(ALL) ALL\n", "/etc/sudoers.d/zz names agent"},
      {"includedir of sudoers.d", passwd, group, "@includedir /etc/sudoers.d\n#includedir \"/etc/sudoers.d\"\n", "",
       ""},
      {"include outside", passwd, group, "#include /etc/other\n", "",
       "/etc/sudoers includes a path outside /etc/sudoers.d"},
      {"include relative", passwd, group, "@include extra\n", "", "/etc/sudoers includes a path outside /etc/sudoers.d"},
      {"include with ..", passwd, group, "@include /etc/sudoers.d/../x\n", "",
       "/etc/sudoers includes a path outside /etc/sudoers.d"},
  };
  for (const auto& c : cases) {
    TempRoot root;
    root.write("etc/passwd", c.passwd);
    root.write("etc/group", c.group);
    root.write("etc/sudoers", c.sudoers);
    if (!c.sudoersD.empty()) root.write("etc/sudoers.d/zz", c.sudoersD);
    SessionFindings findings;
    ASSERT_TRUE((Cleaner{root.path(), nullptr}.CheckSession(findings))) << c.name;
    EXPECT_EQ(findings.PrivilegeFault, c.want) << c.name;
  }
}

TEST_F(Clean, ASudoFileThatIsALinkIsAnErrorNotAFault) {
  root_.write("etc/passwd", "agent:x:1000:1000::/home/agent:/bin/bash\n");
  root_.write("etc/sudoers", "");
  root_.write("etc/real", "agent ALL=(ALL) ALL\n");
  link(root_ / "etc/real", "etc/sudoers.d/evil");
  root_.write("root/.netrc", "x");
  SessionFindings findings;
  const auto checked = cleaner().CheckSession(findings);
  EXPECT_EQ(errorOf(checked), "/etc/sudoers.d/evil is not a plain file");
  EXPECT_EQ(findings.FoundFiles, std::vector<std::string>{"/root/.netrc"});
  EXPECT_EQ(findings.PrivilegeFault, "");
}

TEST(SudoLines, IncludeAndNamingRules) {
  const std::vector<std::string> names{"%#1000", "%users", "%#100"};
  struct Case {
    const char* line;
    bool outside, names;
  } cases[] = {
      {"", false, false},
      {"   ", false, false},
      {"#includedir /etc/sudoers.d", false, false},
      {"@includedir /etc/sudoers.d/", true, false},
      {"#include /etc/sudoers.d/file", false, false},
      {"#include /etc/sudoers.d/%h", true, false},
      {"#include /etc/sudoers.d/a b", true, false},
      {"#include", true, false},
      {"#includedir /etc", true, false},
      {"Defaults env_reset", false, false},
      {"Defaults:agent !requiretty", false, true},
      {"root ALL=(ALL:ALL) ALL", false, false},
      {"bob,agent ALL=(ALL) ALL", false, true},
      {"bob ALL=(agent) ALL", false, true},
      {"%users ALL=(ALL) ALL", false, true},
      {"#1000 ALL=(ALL) ALL", false, true},
      {"#10000 ALL=(ALL) ALL", false, false},
      {"bob ALL=(ALL) ALL # agent", false, false},
      {"User_Alias ADMINS = agent", false, true},
      {"ALL ALL=(ALL) ALL", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(includesOutside(c.line), c.outside) << c.line;
    EXPECT_EQ(sudoersNamesAgent(c.line, "1000", names), c.names) << c.line;
  }
}

TEST_F(Clean, ReadLinesTakesPlainFilesOnly) {
  root_.write("etc/lines", "a\r\nb\n\nc");
  fs::create_directories(root_ / "etc/folder");
  auto lines = cleaner().readLines("/etc/lines");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"a", "b", "", "c"}));
  auto none = cleaner().readLines("/etc/missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto folder = cleaner().readLines("/etc/folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "/etc/folder is not a plain file");
  root_.write("etc/long", std::string(MaxLineBytes + 1, 'x'));
  EXPECT_FALSE(cleaner().readLines("/etc/long"));
}

// In a private mount namespace (a child process), a tmpfs and a bind mount of the same device
// inside an emptied folder are left in place with their contents, and reported.
TEST_F(Clean, MountPointsInsideAnEmptiedFolderSurvive) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  root_.write("var/log/plain", "gone");
  root_.write("var/log/deep/er/file", "gone");
  fs::create_directories(root_ / "var/log/deep/tmpfs");
  fs::create_directories(root_ / "var/log/bound");
  outside_.write("bound-source/precious", "keep");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(10);
    if (::mount("tmpfs", (root_ / "var/log/deep/tmpfs").c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(11);
    if (::mount((outside_ / "bound-source").c_str(), (root_ / "var/log/bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(12);
    std::ofstream(root_ / "var/log/deep/tmpfs/inside") << "keep";
    const auto emptied = Cleaner{root_.path(), nullptr}.emptyDir("/var/log");
    const std::string want =
        "/var/log/bound is a mount point; left in place\n/var/log/deep/tmpfs is a mount point; left in place";
    if (emptied || emptied.error().text() != want) code |= 1;
    if (!fs::exists(root_ / "var/log/deep/tmpfs/inside")) code |= 2;
    if (!fs::exists(root_ / "var/log/bound/precious")) code |= 4;
    if (fs::exists(root_ / "var/log/plain") || fs::exists(root_ / "var/log/deep/er")) code |= 8;
    ::umount2((root_ / "var/log/deep/tmpfs").c_str(), MNT_DETACH);
    ::umount2((root_ / "var/log/bound").c_str(), MNT_DETACH);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong report, 2: tmpfs emptied, 4: bind source emptied, 8: not cleaned, "
                                       "10-12: no mount namespace";
  EXPECT_TRUE(fs::exists(outside_ / "bound-source/precious"));
}

}  // namespace
}  // namespace nimbar::guest::clean

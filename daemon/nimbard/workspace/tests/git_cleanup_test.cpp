#include "daemon/nimbard/workspace/git_cleanup.h"

#include "daemon/nimbard/workspace/tests/workspace_fixture.h"
#include "kit/foundation/testing.h"

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;

using nimbar::testing::errorOf;
using Code = NimbarError::Code;
using Cleaned = GitCleanup::Cleaned;
using Lines = std::vector<std::string>;

TEST(StripURLs, OneURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no url here", "no url here"},
      {"git@github.com:me/repo.git", "git@github.com:me/repo.git"},
      {"https://user@host/x", "https://host/x"},
      {"https://user:pw@host:8080/x?y#z", "https://host:8080/x?y#z"},
      {"ftp://u:p@h", "ftp://h"},
      {"ssh://user@host/x", "ssh://user@host/x"},
      {"ssh://user:pw@host/x", "ssh://user@host/x"},
      {"HTTPS://User:Pw@Host/", "HTTPS://Host/"},
      {"https://a@b@host/", "https://host/"},
      {"https://us/er:pw@host/", "https://us/er:pw@host/"},
      {"://u:p@h", "://u@h"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(GitCleanup::stripPassword(in), out) << in;
}

TEST(StripURLs, AnyText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"see https://u:p@a.com/x and ssh://me:pw@b.org/y done", "see https://a.com/x and ssh://me@b.org/y done"},
      {"x https://u:p@h?next=https://v:q@i/ end", "x https://h?next=https://i/ end"},
      {"url=https://me and you:secret@host", "url=https://host"},
      {"git+ssh://u:p@h/r", "git+ssh://u@h/r"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(GitCleanup::stripURLs(in), out) << in;
}

TEST(CleanConfig, KeepsWhatItDoesNotRemoveByteForByte) {
  for (const std::string& text :
       {std::string(""), std::string("[core]\n\tbare = false\n# comment\n\n[user]\n  name = Me  \n"),
        std::string("[core]\r\n\tfilemode = true\r\n; c\r\n"), std::string("key = value # trailing\n  "),
        std::string("[remote \"origin\"]\n\turl = git@host:r.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"),
        std::string("[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n[alias]\n\tx = !rm -rf /\n"),
        std::string("[a]b = \"x;#y\"\n")}) {
    const auto cleaned = GitCleanup::cleanConfig(text);
    ASSERT_TRUE(cleaned.has_value()) << text;
    EXPECT_EQ(cleaned->data, text);
    EXPECT_TRUE(cleaned->removed.empty()) << text;
  }
}

TEST(CleanConfig, DropsSectionsAndKeysAndRewritesURLs) {
  struct Case {
    std::string in, out;
    Lines removed;
  };
  const std::vector<Case> cases = {
      {"[credential \"https://u:p@h\"]\n\thelper = store\n# kept\n[core]\n\tbare = false\n",
       "\n\n# kept\n[core]\n\tbare = false\n",
       {"section [credential \"https://h\"]", "credential.https://h.helper"}},
      {"[CREDENTIAL]\n\thelper = x\n", "\n\n", {"section [credential]", "credential.helper"}},
      {"[include]\n\tpath = ~/.gitconfig\n[includeIf \"gitdir:~/w/\"]\n\tpath = x\n", "\n\n\n\n",
       {"section [include]", "include.path", "section [includeif \"gitdir:~/w/\"]", "includeif.gitdir:~/w/.path"}},
      {"[CORE]\n\tHooksPath = /evil\n\tfsmonitor = x\n\tsshCommand = ssh -i k\n\teditor = vi\n",
       "[CORE]\n\n\n\n\teditor = vi\n", {"core.hookspath", "core.fsmonitor", "core.sshcommand"}},
      {"[core \"x\"]\n\thookspath = kept\n", "[core \"x\"]\n\thookspath = kept\n", {}},
      {"[http \"https://h\"]\n\textraHeader = Authorization: x\n", "[http \"https://h\"]\n\n",
       {"http.https://h.extraheader"}},
      {"[sendemail]\n\tsmtpPass = pw\n", "[sendemail]\n\n", {"sendemail.smtppass"}},
      {"[url \"https://u:p@h/\"]\n\tinsteadOf = x\n", "\n\n", {"section [url \"https://h/\"]", "url.https://h/.insteadof"}},
      {"[url \"https://h/\"]\n\tinsteadOf = x\n", "[url \"https://h/\"]\n\tinsteadOf = x\n", {}},
      {"[remote \"https://u:p@h\"]\n\turl = x\n", "[remote \"https://h\"]\n\turl = x\n",
       {"user information in section [remote \"https://h\"]"}},
      {"[remote \"o\"]\n\turl = https://me:pw@host/r.git # note\n", "[remote \"o\"]\n\turl = https://host/r.git# note\n",
       {"password in remote.o.url"}},
      {"[remote \"o\"]\r\n\turl = https://me:pw@host/r\r\n", "[remote \"o\"]\r\n\turl = https://host/r\n",
       {"password in remote.o.url"}},
      {"[remote \"o\"]\n\tUrl = \"https://me:pw@h/a b\" \\\n  \n", "[remote \"o\"]\n\tUrl = https://h/a b\n",
       {"password in remote.o.url"}},
      {"[x]\n\tv = \"https://u:p@h/;x\"\n", "[x]\n\tv = \"https://h/;x\"\n", {"password in x.v"}},
      {"top = https://u:p@h\n", "top = https://h\n", {"password in .top"}},
      {"[core]\n\tfsmonitor   # c\n", "[core]\n   # c\n", {"core.fsmonitor"}},
      {"[Remote.Origin]\n\turl = x\n", "[Remote.Origin]\n\turl = x\n", {}},
      {"[core] hookspath = x\n", "[core]\n", {"core.hookspath"}},
      {"[credential]\r\n\thelper\r\n", "\r\n\r\n", {"section [credential]", "credential.helper"}},
  };
  for (const Case& c : cases) {
    const auto cleaned = GitCleanup::cleanConfig(c.in);
    ASSERT_TRUE(cleaned.has_value()) << c.in;
    EXPECT_EQ(cleaned->data, c.out) << c.in;
    EXPECT_EQ(cleaned->removed, c.removed) << c.in;
  }
}

TEST(CleanConfig, RefusesWhatItCannotRead) {
  for (const char* text : {"[core\n", "[ core]\n", "[core ]\n", "[core x]\n", "[core \"a\n", "[core \"a\\",
                                 "[]\n", "\xEF\xBB\xBF[core]\n", "_key = 1\n", "1key = 1\n", "-key = 1\n",
                                 "key x\n", "k = \"open\n", "k = a\\", "k = \\q\n", "[s \"a\\\nb\"]\n"}) {
    EXPECT_EQ(GitCleanup::cleanConfig(text), std::nullopt) << text;
  }
  const auto text = GitCleanup::cleanConfigText("k = https://u:p@h\n");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->first, "k = https://h\n");
}

class GitCleanupWalk : public testing::TempTree {
 protected:
  GitCleanup::Result run() {
    const UniqueFd root = open("");
    return GitCleanup().run(root.get());
  }
};

TEST_F(GitCleanupWalk, AWorkspaceWithoutGitDataIsLeftAlone) {
  write("src/a.c", "x");
  EXPECT_EQ(run(), GitCleanup::Result{});
}

TEST_F(GitCleanupWalk, CleansEveryGitFolderInItsScopes) {
  write(".git/HEAD", "ref: refs/heads/main\n");
  write(".git/config", "[core]\n\thooksPath = /x\n[remote \"o\"]\n\turl = https://u:p@h/r\n", 0640);
  write(".git/hooks/pre-commit", "#!/bin/sh\n", 0755);
  write(".git/objects/ab/cdef", "blob");
  write(".git/objects/config", "not a config: never entered");
  write(".git/info/exclude", "x");
  write(".git/modules/libs/a/HEAD", "ref\n");
  write(".git/modules/libs/a/config", "[credential]\n\thelper = store\n");
  write(".git/modules/libs/a/hooks/x", "");
  write(".git/modules/libs/a/objects/config", "[core]\n");  // a git folder's objects are not entered
  write(".git/modules/libs/b/objects/config", "[core\n");   // no HEAD: entered, emptied
  write(".git/worktrees/w1/config.worktree", "[core]\n\tsshCommand = x\n");
  write(".git/worktrees/w1/config", "[credential]\n");
  write(".git/worktrees/w1/hooks/y", "");
  link("/etc/passwd", ".git/config.worktree");
  write("lib/ext/.Git/HOOKS/run", "");
  write("lib/ext/.Git/CONFIG", "[user]\n\tname = x\n");
  write("sub/.git", "gitdir: ../.git/modules/sub\n");
  link("/elsewhere", "other/.git");
  const std::string objectBefore = read(path(".git/objects/ab/cdef"));

  const GitCleanup::Result result = run();
  EXPECT_EQ(result.gitData, GitCleanup::GitData::folder);
  EXPECT_EQ(result.gitFoldersCleaned, (Lines{".git", "lib/ext/.Git"}));
  EXPECT_EQ(result.gitPointersRemoved, (Lines{"other/.git", "sub/.git"}));
  EXPECT_EQ(result.hooksEmptied, (Lines{".git/hooks", ".git/modules/libs/a/hooks", "lib/ext/.Git/HOOKS"}));
  EXPECT_EQ(result.configsCleaned, (Lines{".git/config", ".git/modules/libs/a/config",
                                          ".git/worktrees/w1/config.worktree", "lib/ext/.Git/CONFIG"}));
  EXPECT_EQ(result.configsEmptied, (Lines{".git/modules/libs/b/objects/config"}));
  EXPECT_EQ(result.configsRemoved, (Lines{".git/config.worktree"}));
  EXPECT_EQ(result.removedKeys,
            (Lines{"core.hookspath in .git/config", "password in remote.o.url in .git/config",
                   "section [credential] in .git/modules/libs/a/config",
                   "credential.helper in .git/modules/libs/a/config",
                   "core.sshcommand in .git/worktrees/w1/config.worktree"}));

  EXPECT_EQ(read(path(".git/config")), "[core]\n\n[remote \"o\"]\n\turl = https://h/r\n");
  EXPECT_EQ(lstatOf(path(".git/config")).st_mode & 0777, 0640u);
  EXPECT_TRUE(fs::is_empty(path(".git/hooks")));
  EXPECT_EQ(read(path(".git/objects/ab/cdef")), objectBefore);
  EXPECT_EQ(read(path(".git/objects/config")), "not a config: never entered");
  EXPECT_EQ(read(path(".git/modules/libs/a/objects/config")), "[core]\n");
  EXPECT_EQ(read(path(".git/modules/libs/b/objects/config")), "");
  EXPECT_EQ(read(path(".git/worktrees/w1/config")), "[credential]\n");
  EXPECT_TRUE(exists(".git/worktrees/w1/hooks/y"));
  EXPECT_TRUE(exists("/etc/passwd"));
  EXPECT_TRUE(exists(".git/info/exclude"));
  // No temporary file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().rfind(".nimbar-clean-", 0), std::string::npos) << e.path();
}

TEST_F(GitCleanupWalk, ATopLevelPointerFileIsRemoved) {
  write(".git", "gitdir: /elsewhere\n");
  const GitCleanup::Result result = run();
  EXPECT_EQ(result.gitData, GitCleanup::GitData::removed);
  EXPECT_TRUE(result.gitPointersRemoved.empty());
  EXPECT_FALSE(exists(".git"));
}

TEST_F(GitCleanupWalk, ConfigsItCannotParseOrThatAreTooLargeAreEmptied) {
  write(".git/config", "[core\n", 0400);
  write(".git/modules/m/config", std::string(GitCleanup::maxConfigBytes + 1, '#'));
  write(".git/modules/n/config", "# " + std::string(GitCleanup::maxConfigBytes - 2, 'x'));
  mkdir(".git/modules/o/config");
  const GitCleanup::Result result = run();
  EXPECT_EQ(result.configsEmptied, (Lines{".git/config", ".git/modules/m/config"}));
  EXPECT_EQ(result.configsCleaned, (Lines{".git/modules/n/config"}));
  EXPECT_EQ(read(path(".git/config")), "");
  EXPECT_EQ(lstatOf(path(".git/config")).st_mode & 0777, 0600u);  // owner read and write added
  EXPECT_TRUE(fs::is_directory(path(".git/modules/o/config")));
}

TEST_F(GitCleanupWalk, RefusesFoldersNestedTooDeep) {
  std::string rel;
  for (int i = 0; i < 101; ++i) rel += "d/";
  mkdir(rel);
  EXPECT_EQ(run().gitData, GitCleanup::GitData::none);
  mkdir(rel + "e");
  const NimbarError e = errorOf([&] { run(); });
  EXPECT_EQ(e.code(), Code::capacity);
  EXPECT_EQ(e.message(), rel + "e is nested too deep to clean for a workspace.");
}

TEST_F(GitCleanupWalk, LeavesOldTemporaryNamesAndLeaksNoDescriptor) {
  write(".git/config", "[core]\n");
  write(".git/.nimbar-clean-OLD", "left over");
  const int before = testing::openFdCount();
  EXPECT_EQ(run().configsCleaned, (Lines{".git/config"}));
  EXPECT_EQ(testing::openFdCount(), before);
  EXPECT_EQ(read(path(".git/.nimbar-clean-OLD")), "left over");
}

}  // namespace
}  // namespace nimbar::daemon

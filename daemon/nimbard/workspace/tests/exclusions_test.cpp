#include "daemon/nimbard/workspace/exclusions.h"

#include "daemon/nimbard/workspace/dir_ops.h"
#include "daemon/nimbard/workspace/tests/workspace_fixture.h"
#include "kit/foundation/testing.h"

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;
using nimbar::testing::errorOf;
using Code = NimbarError::Code;
using Reason = std::optional<std::string>;

TEST(Exclusions, BuiltInRulesByName) {
  const std::vector<std::pair<std::string, Reason>> cases = {
      {".env", "an environment file"},       {".ENV", "an environment file"},
      {".env.local", "an environment file"}, {".env.production", "an environment file"},
      {".env.example", std::nullopt},        {".env.sample", std::nullopt},
      {".env.template", std::nullopt},       {".ENV.EXAMPLE", "an environment file"},
      {".Env.Sample", "an environment file"}, {"server.KEY", "a key or certificate file"},
      {"cert.pem", "a key or certificate file"}, {"store.keystore", "a key or certificate file"},
      {"notes.keys", std::nullopt},           {"id_rsa.pub", "an SSH key"},
      {"ID_ED25519", "an SSH key"},           {"id_ecdsa-cert.pub", "an SSH key"},
      {".netrc", "a credentials file"},       {".Git-Credentials", "a credentials file"},
      {"readme.md", std::nullopt},
  };
  for (const auto& [name, reason] : cases) EXPECT_EQ(Exclusions::builtInReason(name), reason) << name;
}

TEST(Exclusions, PatternsMatchNamesAnywhereAndPathsFromTheRoot) {
  struct Case {
    std::string pattern, name, path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"build/", "build", "build", true},
      {"build/", "build", "a/b/build", true},
      {"/build", "build", "build", true},
      {"/build", "build", "x/build", false},
      {"docs/*.md", "a.md", "docs/a.md", true},
      {"docs/*.md", "a.md", "x/docs/a.md", false},
      {"docs/*.md", "a.md", "docs/sub/a.md", false},
      {"**/docs/*.md", "a.md", "docs/a.md", true},
      {"**/docs/*.md", "a.md", "x/docs/a.md", false},
      {"*.LOG", "app.log", "app.log", true},
      {"*", ".env", ".env", true},
      {" \t./secret.txt\u3000", "secret.txt", "deep/secret.txt", true},
      {"./", "x", "x", false},
      {"/", "x", "x", false},
      {"  ", "x", "x", false},
      {"r?sum\u00e9.txt", "r\u00e9sum\u00e9.txt", "r\u00e9sum\u00e9.txt", true},  // ? is one character
      {"??.txt", "\u00e9\u00e9.txt", "\u00e9\u00e9.txt", true},
      {"?.txt", "\u00e9\u00e9.txt", "\u00e9\u00e9.txt", false},
      {"[a-c]ache", "Bache", "Bache", true},
      {"a\\*b", "a*b", "a*b", true},
      {"a\\*b", "axb", "axb", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Exclusions::matches(c.pattern, c.name, c.path), c.match) << c.pattern << " ~ " << c.path;
}

TEST(Exclusions, TokenScansOfTheThreeSettingsFiles) {
  struct Case {
    std::string file, text;
    bool token;
  };
  const std::vector<Case> cases = {
      {".npmrc", "//registry.npmjs.org/:_authToken=abc123\n", true},
      {".npmrc", "//registry.npmjs.org/:_authToken=${NPM_TOKEN}\n", false},
      {".npmrc", "//r/:_authToken=${A}${B}\n", true},
      {".npmrc", "_auth=\n", false},
      {".npmrc", "_password=\"\"\n", false},
      {".npmrc", "always-auth=true\n", false},
      {".npmrc", "; _auth=xyz\n# _password=xyz\n", false},
      {".NPMRC", "_password = s3cret\r\n", true},
      {".pypirc", "[pypi]\r\nusername = me\r\npassword = hunter2\r\n", true},
      {".pypirc", "[pypi]\ntoken: pypi-abc\n", true},
      {".pypirc", "[pypi]\nusername = me\n", false},
      {".pypirc", "# password = x\n; token = y\n", false},
      {".yarnrc.yml", "# npmAuthToken is set elsewhere\n", true},
      {".yarnrc.yml", "npmAuthIdent: \"${IDENT}\"\n", true},
      {".yarnrc.yml", "npmPassword: \"${PW}\"\n", false},
      {".yarnrc.yml", "npmPassword: hunter2 # comment\n", true},
      {".yarnrc.yml", "npmPassword: '' # comment\n", false},
      {".yarnrc.yml", "npmPassword: # only a comment\n", true},
      {".yarnrc.yml", "- npmPassword: pw\n", true},
      {".yarnrc.yml", "npmRegistryServer: https://r\n", false},
      {"other.txt", "_authToken=abc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Exclusions::hasAuthToken(c.file, c.text), c.token) << c.file << ": " << c.text;
}

TEST(Exclusions, ReasonForAPathWithoutTouchingTheDisk) {
  const Exclusions rules({"node_modules", "secrets/*.txt"});
  const std::vector<std::tuple<std::string, bool, Reason>> cases = {
      {"a/.npmrc", false, std::string(Exclusions::authFileByNameReason)},
      {"a/.git/config", false, std::nullopt},
      {"a/.GIT/hooks/x", false, std::nullopt},
      {"x/.env", true, std::nullopt},
      {"x/.env", false, "an environment file"},
      {"a/node_modules/b/c.js", false, "matches the exclude pattern node_modules"},
      {"secrets/a.txt", false, "matches the exclude pattern secrets/*.txt"},
      {"x/secrets/a.txt", false, std::nullopt},
      {"", false, std::nullopt},
      {"/", false, std::nullopt},
      {"a//b/.env/", false, "an environment file"},
  };
  for (const auto& [path, folder, reason] : cases) EXPECT_EQ(rules.reason(path, folder), reason) << path;
}

class ExclusionsApply : public testing::TempTree {};

TEST_F(ExclusionsApply, RemovesExcludedEntriesAndListsThemSortedByPath) {
  write("keep.txt", "k");
  write("z/.env", "SECRET=1");
  write("a/b/id_rsa", "key");
  mkdir(".env/inside");  // a folder named .env stays
  link("target", "link/.env");
  write("web/.npmrc", "//r/:_authToken=abc\n");
  write("web2/.npmrc", "registry=https://r\n");
  write("big/.pypirc", std::string(Exclusions::maxAuthFileBytes + 1, '#'));
  write("edge/.pypirc", std::string(Exclusions::maxAuthFileBytes, '#'));
  write("bad/.yarnrc.yml", "\xff\xfe");
  write("logs/app.LOG", "x");
  write(".git/config", "[core]\n");
  write(".git/secret.env", "x");
  write(".git/.env", "x");
  fifo("pipe.pem");

  const UniqueFd root = open("");
  const Exclusions rules({"*.log"});
  const std::vector<ExcludedFile> removed = rules.apply(root.get());
  const std::vector<ExcludedFile> expected = {
      {"a/b/id_rsa", "an SSH key"},
      {"bad/.yarnrc.yml", "holds an auth token"},
      {"big/.pypirc", "holds an auth token"},
      {"link/.env", "an environment file"},
      {"logs/app.LOG", "matches the exclude pattern *.log"},
      {"pipe.pem", "a key or certificate file"},
      {"web/.npmrc", "holds an auth token"},
      {"z/.env", "an environment file"},
  };
  EXPECT_EQ(removed, expected);
  for (const auto& e : expected) EXPECT_FALSE(exists(e.path)) << e.path;
  EXPECT_TRUE(exists("keep.txt"));
  EXPECT_TRUE(exists(".env/inside"));
  EXPECT_TRUE(exists("web2/.npmrc"));
  EXPECT_TRUE(exists("edge/.pypirc"));
  EXPECT_TRUE(exists(".git/.env"));  // the git clean-up's business
  EXPECT_EQ(rules.apply(root.get()), std::vector<ExcludedFile>{});
}

TEST_F(ExclusionsApply, APatternNamingGitRemovesTheFolder) {
  write(".git/HEAD", "ref: x\n");
  write("sub/.git", "gitdir: elsewhere\n");
  const UniqueFd root = open("");
  const std::vector<ExcludedFile> removed = Exclusions({".git"}).apply(root.get());
  EXPECT_EQ(removed, (std::vector<ExcludedFile>{{".git", "matches the exclude pattern .git"},
                                                 {"sub/.git", "matches the exclude pattern .git"}}));
  EXPECT_FALSE(exists(".git"));
}

TEST_F(ExclusionsApply, RemovesAFolderHoldingANameThatIsNotUTF8) {
  write("secret/\xff\xfe", "x");
  write("secret/ok", "y");
  const UniqueFd root = open("");
  const auto before = testing::openFdCount();
  EXPECT_EQ(Exclusions({"secret"}).apply(root.get()).size(), 1u);
  EXPECT_FALSE(exists("secret"));
  EXPECT_EQ(testing::openFdCount(), before);
}

TEST_F(ExclusionsApply, ExaminesEntriesDownToOneHundredAndTwoParts) {
  std::string rel;
  for (int i = 0; i < 101; ++i) rel += "d/";
  write(rel + ".env", "x");         // 102 parts: examined
  write(rel + "d/.env", "x");       // 103 parts: never examined
  const UniqueFd root = open("");
  const auto removed = Exclusions().apply(root.get());
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].path, rel + ".env");
  EXPECT_TRUE(exists(rel + "d/.env"));
}

class DirOpsTest : public testing::TempTree {};

TEST_F(DirOpsTest, ListsSortedUpToTheLimitAndCountsNamesThatAreNotUTF8) {
  write("b", "");
  write("a", "");
  write("\xc3\xa9", "");     // é precomposed
  write("e\xcc\x81x", "");   // e + combining acute, then x
  write("\xff", "");
  const UniqueFd fd = open("");
  std::int64_t unreadable = 0;
  const auto names = DirOps::names(fd.get(), unreadable, 5);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "\xc3\xa9", "e\xcc\x81x"}));
  EXPECT_EQ(unreadable, 1);
  EXPECT_EQ(DirOps::names(fd.get(), unreadable, 5), names);  // listed again from the start

  const NimbarError e = errorOf([&] { DirOps::names(fd.get(), unreadable, 4); });
  EXPECT_EQ(e.code(), Code::capacity);
  EXPECT_EQ(e.message(), "A folder in the project has more than 4 entries. Nimbar does not copy a project this large.");
}

TEST_F(DirOpsTest, RemovesTreesByTheirRawNames) {
  write("ro/sub/file", "x", 0444);
  write("ro/\xff", "x");
  ::chmod(path("ro/sub").c_str(), 0555);
  ::chmod(path("ro").c_str(), 0555);
  mkdir("target");
  link(path("target").string(), "tolink");
  const UniqueFd fd = open("");
  DirOps::removeTree(fd.get(), "ro");
  DirOps::removeTree(fd.get(), "tolink");
  DirOps::removeTree(fd.get(), "missing");
  EXPECT_FALSE(exists("ro"));
  EXPECT_FALSE(exists("tolink"));
  EXPECT_TRUE(exists("target"));
}

TEST_F(DirOpsTest, RemovesFiveHundredAndTwelveLevelsAndRefusesMore) {
  const UniqueFd top = open("");
  ASSERT_EQ(::mkdirat(top.get(), "n", 0700), 0);
  UniqueFd at(DirOps::openFolder(top.get(), "n"));
  for (int i = 1; i < 512; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), "n", 0700), 0);
    at.reset(DirOps::openFolder(at.get(), "n"));
  }
  DirOps::removeTree(top.get(), "n");
  EXPECT_FALSE(exists("n"));

  ASSERT_EQ(::mkdirat(top.get(), "m", 0700), 0);
  at.reset(DirOps::openFolder(top.get(), "m"));
  for (int i = 1; i < 513; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), "m", 0700), 0);
    at.reset(DirOps::openFolder(at.get(), "m"));
  }
  at.reset();
  const NimbarError e = errorOf([&] { DirOps::removeTree(top.get(), "m"); });
  EXPECT_EQ(e.code(), Code::internal);
  EXPECT_EQ(e.message(), "Can't remove m: the folder is too deep.");
}

TEST(DirOps, FailJoinsPhrasePathAndReason) {
  const NimbarError e = DirOps::fail("Can't open", "a/b", ENOENT);
  EXPECT_EQ(e.code(), Code::internal);
  EXPECT_EQ(e.message(), "Can't open a/b: No such file or directory.");
}

}  // namespace
}  // namespace nimbar::daemon

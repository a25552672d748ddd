#include "daemon/nimbard/workspace/tracked_excluded.h"

#include "daemon/nimbard/workspace/git_index_reader.h"
#include "daemon/nimbard/workspace/tests/git_index_builder.h"
#include "daemon/nimbard/workspace/tests/workspace_fixture.h"

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;

using testing::buildIndex;
using testing::IndexEntry;

const std::string kNotListed =
    "Nimbar did not list the tracked files that match excluded patterns. Their content may stay readable in git "
    "history. ";

class TrackedExcludedTest : public testing::TempTree {
 protected:
  TrackedExcludedResult list(const Exclusions& rules = Exclusions()) {
    const UniqueFd root = open("");
    return TrackedExcluded::list(root.get(), rules);
  }
  void index(const std::vector<IndexEntry>& entries, std::uint32_t version = 2) {
    write(".git/index", buildIndex(version, entries));
  }
};

TEST_F(TrackedExcludedTest, QuietAndRefusedReasonsWhenThereIsNoIndexToRead) {
  TrackedExcludedResult none = list();
  EXPECT_EQ(none.notListedReason, "The project is not a git repository.");
  EXPECT_EQ(none.warning, std::nullopt);

  write(".git", "gitdir: ../elsewhere\n");
  EXPECT_EQ(list().notListedReason, ".git is a file that points to a repository elsewhere.");
  EXPECT_EQ(list().warning, std::nullopt);

  fs::remove(path(".git"));
  mkdir(".git");
  EXPECT_EQ(list(), (TrackedExcludedResult{{}, false, "The repository has no index.", std::nullopt}));

  link("/dev/null", ".git/index");
  EXPECT_EQ(list().warning, kNotListed + "The git index is a symbolic link, which Nimbar does not follow.");

  fs::remove_all(path(".git"));
  link("/tmp", ".git");
  EXPECT_EQ(list().warning, kNotListed + ".git is a symbolic link, which Nimbar does not follow.");
  fs::remove(path(".git"));
  mkdir(".git/index");
  EXPECT_EQ(list().notListedReason, "The git index is not a regular file.");
}

TEST_F(TrackedExcludedTest, AnIndexAtTheSizeLimitIsReadAndOneByteMoreIsNot) {
  // Sparse files: the size is what counts.
  const fs::path p = write(".git/index", "DIRC");
  fs::resize_file(p, static_cast<std::uintmax_t>(GitIndexReader::maxIndexBytes));
  const auto atLimit = list().notListedReason;
  ASSERT_TRUE(atLimit.has_value());
  EXPECT_EQ(atLimit->rfind("The git index", 0), 0u);
  EXPECT_EQ(atLimit->find("larger"), std::string::npos) << *atLimit;
  fs::resize_file(p, static_cast<std::uintmax_t>(GitIndexReader::maxIndexBytes) + 1);
  EXPECT_EQ(list().warning, kNotListed + "The git index is larger than 128 MiB.");
}

TEST_F(TrackedExcludedTest, ListsMatchesSortedWithTheWarning) {
  index({{"z/.env.local"}, {".env.example"}, {"web/.npmrc"}, {"a.pem"}, {"keep.txt"}, {"a/.git/x.env"},
         {"both.key", 0100644, std::nullopt, std::nullopt, 1}, {"both.key", 0100644, std::nullopt, std::nullopt, 2}});
  const TrackedExcludedResult result = list();
  ASSERT_EQ(result.files.size(), 4u);
  EXPECT_EQ(result.files[0], TrackedExcludedFile("a.pem", "a key or certificate file"));
  EXPECT_EQ(result.files[1].path, "both.key");
  EXPECT_EQ(result.files[2], TrackedExcludedFile("web/.npmrc", std::string(Exclusions::authFileByNameReason)));
  EXPECT_EQ(result.files[3], TrackedExcludedFile("z/.env.local", "an environment file"));
  EXPECT_EQ(result.notListedReason, std::nullopt);
  EXPECT_EQ(result.warning,
            "4 files tracked now match excluded patterns. They are removed from the workspace, but their content stays "
            "readable in git history: a.pem, both.key, web/.npmrc, z/.env.local. Files named .npmrc, .pypirc or "
            ".yarnrc.yml are listed by name only; Nimbar did not check them for a token.");
}

TEST_F(TrackedExcludedTest, SubmodulesAreJudgedAsFolders) {
  index({{".env", 0160000}, {"vendor/secret", 0160000}, {"ok.txt"}});
  const TrackedExcludedResult result = list(Exclusions({"vendor/secret"}));
  ASSERT_EQ(result.files.size(), 1u);
  EXPECT_EQ(result.files[0].reason, "matches the exclude pattern vendor/secret");
  EXPECT_TRUE(result.hasSubmodules);
  EXPECT_EQ(result.warning,
            "1 file tracked now matches an excluded pattern. It is removed from the workspace, but its content stays "
            "readable in git history: vendor/secret. Submodules were not checked.");

  index({{"sub", 0160000}});
  EXPECT_EQ(list().warning, "No file tracked now matches an excluded pattern. Submodules were not checked.");
  index({{"ok"}});
  EXPECT_EQ(list(), (TrackedExcludedResult{}));
}

TEST_F(TrackedExcludedTest, PathsDeeperThanAWorkspaceMakeTheWholeListUnlisted) {
  std::string deep;
  for (int i = 0; i < 102; ++i) deep += "d/";
  index({{".env"}, {deep + "x"}});
  EXPECT_EQ(list().warning,
            kNotListed + "The git index has a path with more than 102 parts, deeper than a workspace can hold.");
  index({{".env"}, {deep.substr(0, deep.size() - 2) + "x"}});  // 102 parts
  EXPECT_EQ(list().files.size(), 1u);
}

TEST(TrackedExcludedWarning, NamesTenPathsAndCountsTheRest) {
  std::vector<TrackedExcludedFile> files;
  for (int i = 0; i < 10; ++i) files.emplace_back("f" + std::to_string(i) + ".pem", "a key or certificate file");
  const auto ten = TrackedExcluded::warning(files);
  EXPECT_EQ(ten->find(", and"), std::string::npos);
  files.emplace_back("g.pem", "a key or certificate file");
  files.emplace_back("h.pem", "a key or certificate file");
  const auto twelve = TrackedExcluded::warning(files, true);
  EXPECT_NE(twelve->find("f9.pem, and 2 more. Submodules were not checked."), std::string::npos) << *twelve;
  EXPECT_EQ(twelve->find("g.pem"), std::string::npos);
}

TEST(TrackedExcludedWarning, PrintableEscapesControlsAndCutsLongPaths) {
  EXPECT_EQ(TrackedExcluded::printable("a\tb\nc\u202Ed"), "a\\u{9}b\\u{a}c\\u{202e}d");
  const std::string longPath(250, 'x');
  const std::string shown = TrackedExcluded::printable(longPath);
  EXPECT_EQ(shown, std::string(200, 'x') + "...");
  // An escape is never cut in half.
  EXPECT_EQ(TrackedExcluded::printable(std::string(196, 'x') + "\t"), std::string(196, 'x') + "...");
  EXPECT_EQ(TrackedExcludedFile(longPath, "r").path, longPath);
  EXPECT_EQ(TrackedExcluded::partCount("a//b/"), 2u);
  EXPECT_EQ(TrackedExcluded::partCount("/"), 0u);
}

}  // namespace
}  // namespace nimbar::daemon

#include "daemon/nimbard/workspace/git_index_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "daemon/nimbard/workspace/tests/git_index_builder.h"
#include "daemon/nimbard/workspace/tests/workspace_fixture.h"

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::buildIndex;
using testing::IndexEntry;
using testing::Trailer;

std::vector<GitIndexEntry> tracked(const GitIndexResult& r) {
  if (const auto* entries = std::get_if<std::vector<GitIndexEntry>>(&r)) return *entries;
  ADD_FAILURE() << "not listed: " << std::get<GitIndexNotListed>(r).reason;
  return {};
}
std::string reason(const GitIndexResult& r) {
  if (const auto* no = std::get_if<GitIndexNotListed>(&r)) return no->reason;
  return "(listed)";
}

TEST(GitIndexReader, ListsEveryVersionAndHashSizeInFileOrder) {
  const std::vector<IndexEntry> entries = {{"README.md"}, {"src/a.c", 0100755}, {"src/b.c"},
                                           {"link", 0120000}, {"vendor/lib", 0160000}};
  for (const std::uint32_t version : {2u, 3u, 4u}) {
    for (const int h : {20, 32}) {
      SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(h));
      const auto result = tracked(GitIndexReader::parse(buildIndex(version, entries, h, {{"TREE", "xyz"}, {"REUC", ""}})));
      ASSERT_EQ(result.size(), 5u);
      EXPECT_EQ(result[1], (GitIndexEntry{"src/a.c", 0100755}));
      EXPECT_EQ(result[3].mode & 0xF000, 0xA000u);
      EXPECT_TRUE(result[4].isGitlink());
      EXPECT_FALSE(result[0].isGitlink());
    }
  }
}

TEST(GitIndexReader, AcceptsZeroTrailersThatReadStructurally) {
  const std::vector<IndexEntry> entries = {{"abc"}, {"b/c"}};
  EXPECT_EQ(tracked(GitIndexReader::parse(buildIndex(2, entries, 20, {}, Trailer::zero))).size(), 2u);
  EXPECT_EQ(tracked(GitIndexReader::parse(buildIndex(3, entries, 32, {}, Trailer::zero))).size(), 2u);
  // A zero trailer over a structure that reads neither way gives the 20-byte reason.
  std::string broken = buildIndex(2, entries, 20, {}, Trailer::zero);
  broken[12 + 62 + 6] = 'x';  // the first entry's fill
  EXPECT_EQ(reason(GitIndexReader::parse(broken)), "The git index is damaged: an entry is not padded with zeros.");
}

TEST(GitIndexReader, RefusesDamageWithItsSentence) {
  const std::string good = buildIndex(2, {{"a.txt"}, {"b.txt"}}, 20, {{"TREE", "abc"}});
  std::string flipped = good;
  flipped[20] ^= 1;
  std::string unpadded = buildIndex(2, {{"a.txt"}}, 20, {}, Trailer::none);
  unpadded[12 + 62 + 6] = 'x';
  unpadded += testing::digest(unpadded, 20);
  std::string v5 = good;
  v5[7] = 5;
  struct Case {
    std::string bytes, reason;
  };
  const std::vector<Case> cases = {
      {flipped, "The git index is damaged: its checksum does not match."},
      {"DIRC\0\0\0\2\0\0\0\0abcdefgh"s, "The git index is damaged: its checksum does not match."},
      {"DIRC\0\0\0"s, "The git index is cut short."},
      {"XIRC" + good.substr(4), "The git index does not start with the DIRC signature."},
      {v5, "The git index has version 5; Nimbar reads versions 2, 3 and 4."},
      {unpadded, "The git index is damaged: an entry is not padded with zeros."},
      {buildIndex(2, {{"a", 0100644, 0x2000}}), "The git index is damaged: extended flags in version 2."},
      {buildIndex(3, {{"a", 0100644, 0x0100}}), "The git index is damaged: unknown extended flags."},
      {buildIndex(2, {{"a", 0040000}}),
       "The git index is a sparse index (folders stand for their files), which Nimbar does not read."},
      {buildIndex(2, {{"a"}}, 20, {{"sdir", ""}}),
       "The git index is a sparse index (folders stand for their files), which Nimbar does not read."},
      {buildIndex(2, {{"a", 0070000}}), "The git index is damaged: an entry has an unknown mode."},
      {buildIndex(2, {{"a"}}, 20, {{"link", "x"}}),
       "The git index is a split index (the link extension), which Nimbar does not read."},
      {buildIndex(2, {{"a"}}, 20, {{"abcd", ""}}), "The git index uses an extension Nimbar does not know."},
      {buildIndex(2, {{""}}), "The git index is damaged: an entry has no path."},
      {buildIndex(2, {{"abc", 0100644, std::nullopt, 2}}), "The git index is damaged: a path length does not match."},
      {buildIndex(4, {{"abc"}, {"abd"}}, 20, {{"TREE", ""}}), "(listed)"},
  };
  for (const Case& c : cases) EXPECT_EQ(reason(GitIndexReader::parse(c.bytes)), c.reason) << c.reason;

  // An extension whose size runs past the end.
  std::string cut = buildIndex(2, {{"a"}}, 20, {}, Trailer::none);
  cut += "TREE";
  testing::put32(cut, 100);
  cut += testing::digest(cut, 20);
  EXPECT_EQ(reason(GitIndexReader::parse(cut)), "The git index is damaged: an extension is cut short.");

  // More entries counted than the file can hold.
  std::string counted = buildIndex(2, {{"a"}}, 20, {}, Trailer::none);
  counted[11] = 9;
  counted += testing::digest(counted, 20);
  EXPECT_EQ(reason(GitIndexReader::parse(counted)), "The git index is damaged: it counts more entries than it holds.");
}

TEST(GitIndexReader, NeverReadsPastTheEndOfATruncatedFile) {
  const std::string full = buildIndex(4, {{"alpha/one"}, {"alpha/two"}, {"beta"}}, 20, {{"TREE", "0123"}}, Trailer::none);
  for (std::size_t n = 0; n < full.size(); ++n) {
    const std::string cut = full.substr(0, n) + std::string(20, '\0');
    const auto result = GitIndexReader::parseUnchecked(std::string_view(cut).substr(0, n + 20), 20);
    (void)result;  // any sentence; AddressSanitizer watches the reads
  }
  const std::string v2 = buildIndex(2, {{"alpha"}}, 20, {}, Trailer::none);
  EXPECT_EQ(reason(GitIndexReader::parseUnchecked(v2.substr(0, 12 + 62 + 3) + std::string(20, 'x'), 20)),
            "The git index is cut short: a path has no terminator.");
}

TEST(GitIndexReader, PathLengthLimitsAndVersionFourPrefixes) {
  const std::string at4096(4096, 'p');
  EXPECT_EQ(tracked(GitIndexReader::parse(buildIndex(2, {{at4096}}))).at(0).path, at4096);
  EXPECT_EQ(tracked(GitIndexReader::parse(buildIndex(4, {{"x"}, {at4096}}))).at(1).path, at4096);
  EXPECT_EQ(reason(GitIndexReader::parse(buildIndex(2, {{std::string(4097, 'p')}}))),
            "The git index has a path longer than 4096 bytes.");
  EXPECT_EQ(reason(GitIndexReader::parse(buildIndex(4, {{"x"}, {std::string(4097, 'p')}}))),
            "The git index has a path longer than 4096 bytes.");

  // A first entry that strips from an empty previous path.
  std::string v4 = buildIndex(4, {{"ab"}}, 20, {}, Trailer::none);
  v4[12 + 62] = 1;
  v4 += testing::digest(v4, 20);
  EXPECT_EQ(reason(GitIndexReader::parse(v4)), "The git index is damaged: a path prefix is wrong.");
  // Stripping the whole previous path is allowed.
  EXPECT_EQ(tracked(GitIndexReader::parse(buildIndex(4, {{"ab"}, {"cd"}}))).at(1).path, "cd");
}

TEST(GitIndexReader, ConflictStagesAndExtendedFlagsAreListed) {
  const auto result = tracked(GitIndexReader::parse(buildIndex(
      3, {{"both.txt", 0100644, std::nullopt, std::nullopt, 1}, {"both.txt", 0100644, std::nullopt, std::nullopt, 2},
          {"both.txt", 0100644, std::nullopt, std::nullopt, 3}, {"new.txt", 0100644, 0x2000}, {"sw.txt", 0100644, 0x4000}})));
  ASSERT_EQ(result.size(), 5u);
  EXPECT_EQ(result[2].path, "both.txt");
  EXPECT_EQ(result[4].path, "sw.txt");
}

TEST(GitIndexReader, PathsThatAreNotUTF8AreDecodedWithReplacement) {
  const auto result = tracked(GitIndexReader::parse(buildIndex(2, {{"a\xff" "b"}})));
  EXPECT_EQ(result.at(0).path, "a\xEF\xBF\xBD" "b");
}

// git itself as the oracle, where it is installed.
class GitOracle : public testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    mkdir("home");
  }
  int git(const std::string& args) {
    const std::string command = "cd '" + path("repo").string() + "' && HOME='" + path("home").string() +
                                "' GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@e " + args +
                                " >/dev/null 2>&1";
    return std::system(command.c_str());
  }
  std::string index() { return read(path("repo/.git/index")); }
  void makeRepo(const std::string& format = "sha1") {
    mkdir("repo");
    ASSERT_EQ(git("init -q --object-format=" + format), 0);
    write("repo/README", "hello\n");
    write("repo/src/main.c", "int main;\n", 0755);
    write("repo/.env", "SECRET=1\n");
    link("README", "repo/readme-link");
    ASSERT_EQ(git("add -A"), 0);
  }
  std::vector<std::string> paths(const GitIndexResult& r) {
    std::vector<std::string> out;
    for (const auto& e : tracked(r)) out.push_back(e.path);
    return out;
  }
};

TEST_F(GitOracle, ReadsWhatGitWritesInEachVersionAndFormat) {
  makeRepo();
  const std::vector<std::string> expected = {".env", "README", "readme-link", "src/main.c"};
  for (const char* v : {"2", "3", "4"}) {
    ASSERT_EQ(git(std::string("update-index --index-version ") + v), 0);
    EXPECT_EQ(paths(GitIndexReader::parse(index())), expected) << v;
  }
  const auto entries = tracked(GitIndexReader::parse(index()));
  EXPECT_EQ(entries.at(3).mode, 0100755u);
  EXPECT_EQ(entries.at(2).mode & 0xF000, 0xA000u);

  write("repo/later.txt", "x");
  ASSERT_EQ(git("add -N later.txt"), 0);
  ASSERT_EQ(git("update-index --skip-worktree README"), 0);
  EXPECT_EQ(paths(GitIndexReader::parse(index())).size(), 5u);

  // git's split index keeps placeholder entries without a path before its link extension; the
  // reader refuses at the first of the two.
  ASSERT_EQ(git("update-index --split-index"), 0);
  const std::string split = reason(GitIndexReader::parse(index()));
  EXPECT_TRUE(split == "The git index is damaged: an entry has no path." ||
              split == "The git index is a split index (the link extension), which Nimbar does not read.")
      << split;
}

TEST_F(GitOracle, ReadsSHA256Repositories) {
  mkdir("repo");
  if (git("init -q --object-format=sha256") != 0) GTEST_SKIP() << "this git has no SHA-256 repositories";
  fs::remove_all(path("repo"));
  makeRepo("sha256");
  EXPECT_EQ(paths(GitIndexReader::parse(index())).size(), 4u);
}

TEST_F(GitOracle, RefusesASparseIndex) {
  makeRepo();
  write("repo/docs/a.md", "a");
  ASSERT_EQ(git("add -A"), 0);
  ASSERT_EQ(git("commit -qm init"), 0);
  if (git("sparse-checkout set --cone --sparse-index src") != 0) GTEST_SKIP() << "this git has no sparse index";
  EXPECT_EQ(reason(GitIndexReader::parse(index())),
            "The git index is a sparse index (folders stand for their files), which Nimbar does not read.");
}

TEST_F(GitOracle, ListsConflictStagesOncePerStage) {
  makeRepo();
  ASSERT_EQ(git("commit -qm base"), 0);
  ASSERT_EQ(git("checkout -qb other"), 0);
  write("repo/README", "theirs\n");
  ASSERT_EQ(git("commit -qam theirs"), 0);
  ASSERT_EQ(git("checkout -q -"), 0);
  write("repo/README", "ours\n");
  ASSERT_EQ(git("commit -qam ours"), 0);
  EXPECT_NE(git("merge -q other"), 0);  // the conflict
  const auto all = paths(GitIndexReader::parse(index()));
  EXPECT_EQ(std::count(all.begin(), all.end(), "README"), 3);
}

}  // namespace
}  // namespace nimbar::daemon

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/model/testing/tree_literal.h"
#include "config/validation/meaning_checks.h"

namespace nimbar::config {
namespace {

using testing::treeFromJSON;

TEST(MeaningPaths, NormalisesAgainstTheHomeFolder) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"~", "/home/ann"},          {"~/", "/home/ann"},    {"~/code/../web", "/home/ann/web"},
      {"/a/./b/../c/", "/a/c"},    {"//a//b", "/a/b"},     {"/..", "/"},
      {"/", "/"},                  {"~ann/x", std::nullopt}, {"code/web", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MeaningPaths::normalize(c.in, "/home/ann"), c.out) << c.in;
  EXPECT_EQ(MeaningPaths::normalize("~", "rel"), std::nullopt);
}

TEST(MeaningPaths, ContainmentTakesWholePartsAndCanonicalEquivalence) {
  EXPECT_TRUE(MeaningPaths::isInside("/a/b", "/a"));
  EXPECT_TRUE(MeaningPaths::isInside("/a", "/a"));
  EXPECT_FALSE(MeaningPaths::isInside("/ab", "/a"));
  EXPECT_TRUE(MeaningPaths::isInside("/x", "/"));
  EXPECT_FALSE(MeaningPaths::isInside("/a/b", "/a/"));
  EXPECT_TRUE(MeaningPaths::isInside("/caf\u00e9/x", "/cafe\u0301"));
}

std::optional<std::string> problemFor(const LexicalShareBoundary& boundary, std::string_view root) {
  auto r = boundary.refusal(root);
  if (!r) return std::nullopt;
  EXPECT_EQ(r->hint, "use the project's own folder, such as ~/Projects/web-app");
  return r->problem;
}

TEST(LexicalShareBoundary, RefusesWhatAProjectMayNeverShareOnLinux) {
  const LexicalShareBoundary boundary("/home/ann");
  EXPECT_EQ(boundary.dataDirectory(), "/home/ann/.nimbar-preview");
  EXPECT_EQ(boundary.storageRoot(), "/home/ann/.local/share/nimbar-preview");
  struct Case {
    std::string root;
    std::optional<std::string> problem;
  } cases[] = {
      {"/", "is the root folder"},
      {"/home/ann", "is the home folder"},
      {"/home/ann/.nimbar-preview", "is inside ~/.nimbar-preview"},
      {"/home/ann/.nimbar-preview/x", "is inside ~/.nimbar-preview"},
      {"/home", "contains ~/.nimbar-preview"},
      {"/home/ann/.local", "contains the data folder (storage.root)"},
      {"/home/ann/.local/share/nimbar-preview/blobs", "is inside the data folder (storage.root)"},
      {"/media", "is the folder of mounted volumes"},
      {"/run/media", "is the folder of mounted volumes"},
      {"/mnt", "is the folder of mounted volumes"},
      {"/mnt/backup", "is the root of a volume"},
      {"/media/ann", "is the root of a volume"},
      {"/media/ann/USB", "is the root of a volume"},
      {"/run/media/ann/USB", "is the root of a volume"},
      {"/media/ann/USB/work", std::nullopt},
      {"/mnt/backup/work", std::nullopt},
      {"/usr/local/src", "is in the system folder /usr"},
      {"/etc", "is in the system folder /etc"},
      {"/lib64/x", "is in the system folder /lib64"},
      {"/proc/1", "is in the system folder /proc"},
      {"/libexec", std::nullopt},
      {"/tmp/x", std::nullopt},
      {"/var/lib/x", std::nullopt},
      {"/srv/code", std::nullopt},
      {"/opt/work", std::nullopt},
      {"/home/ann/Projects/web-app", std::nullopt},
      {"/home/bob", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(problemFor(boundary, c.root), c.problem) << c.root;
}

TEST(LexicalShareBoundary, SettingsFolderElsewhereAndCase) {
  const LexicalShareBoundary elsewhere("/home/ann", "/srv/settings", "/data/nb");
  EXPECT_EQ(problemFor(elsewhere, "/home"), "contains the home folder");
  EXPECT_EQ(problemFor(elsewhere, "/srv"), "contains ~/.nimbar-preview");
  EXPECT_EQ(problemFor(elsewhere, "/data"), "contains the data folder (storage.root)");
  EXPECT_EQ(problemFor(elsewhere, "/home/ann/.local"), std::nullopt);

  const LexicalShareBoundary folding("/home/ann", std::nullopt, std::nullopt, true);
  EXPECT_EQ(problemFor(folding, "/HOME/Ann"), "is the home folder");
  EXPECT_EQ(problemFor(folding, "/USR/x"), "is in the system folder /usr");
  EXPECT_EQ(problemFor(folding, "/Media/ann/USB"), "is the root of a volume");
  const LexicalShareBoundary exact("/home/ann");
  EXPECT_EQ(problemFor(exact, "/HOME/Ann"), std::nullopt);
  EXPECT_EQ(problemFor(exact, "/USR/x"), std::nullopt);
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/meaning-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(TempFolder, LocalFileSystemFollowsLinksAndStopsAtNothing) {
  std::filesystem::create_directory(dir_ + "/folder");
  std::ofstream(dir_ + "/file") << "x";
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_directory_symlink(dir_ + "/folder", dir_ + "/link");
  std::filesystem::create_symlink(dir_ + "/gone", dir_ + "/dangling");
  const LocalMeaningFileSystem fs;
  EXPECT_EQ(fs.itemKind(dir_ + "/folder"), FileItemKind::directory);
  EXPECT_EQ(fs.itemKind(dir_ + "/link"), FileItemKind::directory);
  EXPECT_EQ(fs.itemKind(dir_ + "/file"), FileItemKind::other);
  EXPECT_EQ(fs.itemKind(dir_ + "/fifo"), FileItemKind::other);
  EXPECT_EQ(fs.itemKind(dir_ + "/dangling"), FileItemKind::missing);
  EXPECT_EQ(fs.itemKind(dir_ + "/none"), FileItemKind::missing);
  EXPECT_EQ(fs.itemKind(std::string("/\0/x", 4)), FileItemKind::missing);  // not judged as "/"
}

TEST_F(TempFolder, PathChecksAskTheBoundaryThenTheFileSystem) {
  std::filesystem::create_directories(dir_ + "/home/Projects/web-app");
  std::ofstream(dir_ + "/home/notes.txt") << "x";
  const std::string home = dir_ + "/home";
  auto problems = [&](const std::string& path, const std::string& kind = "Project") {
    const MeaningFile file(
        treeFromJSON(R"({"kind": ")" + kind + R"(", "project": {"path": ")" + path + R"("}})", "p.yaml"),
        MeaningContext(home));
    std::vector<std::string> out;
    for (const auto& d : PathChecks::check(file)) {
      EXPECT_EQ(d.keyPath, "project.path");
      EXPECT_EQ(d.line, 3);
      out.push_back(d.problem + " | " + *d.hint);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(problems("~"), V{"\"~\" is the home folder, which a project can't share | use the project's own folder, "
                             "such as ~/Projects/web-app"});
  EXPECT_EQ(problems("~/Projects/./web-app/../web-app"), V{});
  EXPECT_EQ(problems("~/notes.txt"),
            V{"\"~/notes.txt\" is not a folder | write the path of the project's folder, not of a file in it"});
  EXPECT_EQ(problems("~/nothing"),
            V{"\"~/nothing\" does not exist | create the folder, or write the path of the project's folder"});
  // Refused by the boundary and missing: only the boundary speaks.
  EXPECT_EQ(problems("/usr/nothing"), V{"\"/usr/nothing\" is in the system folder /usr, which a project can't share | "
                                        "use the project's own folder, such as ~/Projects/web-app"});
  EXPECT_EQ(problems("web-app"), V{});
  EXPECT_EQ(problems("~", "Global"), V{});
}

}  // namespace
}  // namespace nimbar::config

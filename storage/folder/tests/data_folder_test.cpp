#include "kit/foundation/testing.h"
#include "storage/folder/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/foundation/nimbar_error.h"
#include "storage/folder/testing.h"

namespace nimbar::storage {
namespace {

namespace fs = std::filesystem;
using Code = NimbarError::Code;
using testing::TempFolder;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

using nimbar::testing::errorOf;

void expectError(const NimbarError& e, Code code, const std::string& message) {
  EXPECT_EQ(e.code(), code);
  EXPECT_EQ(e.message(), message);
}

std::optional<std::string_view> none = std::nullopt;

TEST(DataFolder, ResolvesRootFromStorageRootOrXdgValue) {
  struct Case {
    std::optional<std::string_view> storageRoot;
    std::optional<std::string_view> xdg;
    std::string expected;
  } cases[] = {
      {none, none, "/home/u/.local/share/nimbar-preview"},
      {"", none, "/home/u/.local/share/nimbar-preview"},
      {none, "", "/home/u/.local/share/nimbar-preview"},
      {none, "rel/data", "/home/u/.local/share/nimbar-preview"},
      {none, "/x/data/", "/x/data/nimbar-preview"},
      {none, "/x/./y/../data", "/x/data/nimbar-preview"},
      {"", "/x/data", "/x/data/nimbar-preview"},
      {"/srv/nb", "/x/data", "/srv/nb"},
      {"~", none, "/home/u"},
      {"~/data", none, "/home/u/data"},
      {"data", none, "/home/u/data"},
      {"/srv/data/../nb", none, "/srv/nb"},
      {"/srv/nb/", none, "/srv/nb"},
      {"~name/x", none, "/home/u/~name/x"},
      {"/..", none, "/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DataFolder::resolveRoot("/home/u", c.storageRoot, c.xdg).string(), c.expected)
        << (c.storageRoot ? *c.storageRoot : "(none)") << " / " << (c.xdg ? *c.xdg : "(none)");
}

TEST(DataFolder, OpeningMakesTheRootAndNineFoldersOwnerOnly) {
  TempFolder tmp;
  const fs::path root = tmp / "a/b/data";
  const DataFolder folder = DataFolder::open("/home/u", root.string(), none);
  EXPECT_EQ(folder.root(), root);
  EXPECT_EQ(modeOf(root), 0700u);
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    made.push_back(e.path().lexically_relative(root).string());
    EXPECT_EQ(modeOf(e.path()), 0700u) << e.path();
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"blobs", "downloads", "images", "images/.building", "images/base",
                                            "images/project", "logs", "runs", "vms"}));
  EXPECT_FALSE(fs::exists(folder.customImages()));
}

TEST(DataFolder, OpeningNarrowsWiderFolders) {
  TempFolder tmp;
  const fs::path root = tmp / "data";
  fs::create_directories(root / "images/base");
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "images").c_str(), 0777);
  ::chmod((root / "images/base").c_str(), 0750);
  DataFolder::open("/home/u", root.string(), none);
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root / "images"), 0700u);
  EXPECT_EQ(modeOf(root / "images/base"), 0700u);
}

TEST(DataFolder, RefusesLinksAndFilesWithoutTouchingWhatTheyNameAndKeepsEarlierFolders) {
  TempFolder tmp;
  const fs::path target = tmp / "target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);

  // A link at the root, even to a folder.
  fs::create_directory_symlink(target, tmp / "linked");
  const auto rootLink = errorOf([&] { DataFolder::open("/home/u", (tmp / "linked").string(), none); });
  expectError(rootLink, Code::invalidState,
              "The data folder at " + (tmp / "linked").string() + " is a symbolic link. Nimbar refuses it.");

  // A link in place of logs.
  const fs::path root = tmp / "data";
  fs::create_directory(root);
  fs::create_directory_symlink(target, root / "logs");
  const auto logsLink = errorOf([&] { DataFolder::open("/home/u", root.string(), none); });
  expectError(logsLink, Code::invalidState,
              "The folder logs at " + (root / "logs").string() + " is a symbolic link. Nimbar refuses it.");
  EXPECT_EQ(modeOf(target), 0755u) << "the link's target was changed";
  EXPECT_TRUE(fs::is_directory(root / "blobs"));

  // A file named runs: every folder before it in the list is made.
  fs::remove(root / "logs");
  std::ofstream(root / "runs") << "x";
  const auto runsFile = errorOf([&] { DataFolder::open("/home/u", root.string(), none); });
  expectError(runsFile, Code::invalidState, "The folder runs at " + (root / "runs").string() + " exists and is not a folder.");
  for (std::string_view name : DataFolder::subfolderNames) {
    if (name != "runs") {
      EXPECT_TRUE(fs::is_directory(root / name)) << name;
    }
  }
  EXPECT_TRUE(fs::is_regular_file(root / "runs"));
}

TEST(DataFolder, EnsureDirectoryReportsAFolderThatCannotBeMade) {
  TempFolder tmp;
  std::ofstream(tmp / "file") << "x";
  const fs::path path = tmp / "file/below/x";
  const auto e = errorOf([&] { DataFolder::ensureDirectory(path, 0700, "The folder x"); });
  EXPECT_EQ(e.code(), Code::internal);
  EXPECT_TRUE(e.message().starts_with("The folder x could not be created at " + path.string() + ": ")) << e.message();
}

TEST(DataFolder, OpenReadOnlyMakesNothing) {
  TempFolder tmp;
  EXPECT_EQ(DataFolder::openReadOnly(tmp / "missing"), std::nullopt);
  EXPECT_FALSE(fs::exists(tmp / "missing"));

  fs::create_directory(tmp / "bare");
  EXPECT_EQ(DataFolder::openReadOnly(tmp / "bare"), DataFolder(tmp / "bare"));
  EXPECT_TRUE(fs::is_empty(tmp / "bare"));

  fs::create_directory_symlink(tmp / "bare", tmp / "link");
  expectError(errorOf([&] { DataFolder::openReadOnly(tmp / "link"); }), Code::invalidState,
              "The data folder at " + (tmp / "link").string() + " is a symbolic link. Nimbar refuses it.");
  std::ofstream(tmp / "file") << "x";
  expectError(errorOf([&] { DataFolder::openReadOnly(tmp / "file"); }), Code::invalidState,
              "The data folder at " + (tmp / "file").string() + " exists and is not a folder.");
}

TEST(DataFolder, DerivesPathsAndRefusesIdsWithoutAVmNumber) {
  const DataFolder folder("/d");
  EXPECT_EQ(folder.vmFolder(VMID("vm-007")), "/d/vms/vm-007");
  EXPECT_EQ(folder.shareWorkspace(VMID("vm-1234")), "/d/vms/vm-1234/share/workspace");
  for (const char* bad : {"vm-7", "run_x", "vm-0000", ""}) {
    expectError(errorOf([&] { folder.vmFolder(VMID(bad)); }), Code::invalidState, "\"" + std::string(bad) + "\" is not a VM id.");
    expectError(errorOf([&] { folder.shareFolder(VMID(bad)); }), Code::invalidState, "\"" + std::string(bad) + "\" is not a VM id.");
  }
  const auto run = *RunID::fromRawValue("run_01HZX0000000000000000000AB");
  EXPECT_EQ(folder.staging(run), "/d/runs/run_01HZX0000000000000000000AB/staging");
  EXPECT_EQ(folder.buildFolder(*BuildID::fromRawValue("build_01HZX0000000000000000000AB")),
            "/d/images/.building/build_01HZX0000000000000000000AB");
  EXPECT_EQ(folder.customImageFolder(*CustomImageID::fromRawValue("cimg_01HZX0000000000000000000AB")),
            "/d/images/custom/cimg_01HZX0000000000000000000AB");
}

TEST(DataFolder, BackupExclusionWalksInOrderAndStopsAtTheFirstFailure) {
  const DataFolder folder("/d");
  std::vector<std::string> called;
  const auto e = errorOf([&] {
    folder.excludeFromBackups([&](const fs::path& p) {
      called.push_back(p.string());
      if (p.filename() == "images") throw NimbarError(Code::internal, "no");
    });
  });
  EXPECT_EQ(e.message(), "no");
  EXPECT_EQ(called, (std::vector<std::string>{"/d/vms", "/d/images"}));
}

TEST(DataFolder, CacheTagExclusionWritesTheStandardTag) {
  TempFolder tmp;
  const DataFolder folder = DataFolder::open("/home/u", tmp.path().string(), none);
  folder.excludeFromBackups();
  for (std::string_view name : DataFolder::backupExcludedNames) {
    std::ifstream in(folder.root() / name / "CACHEDIR.TAG");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_TRUE(text.starts_with("Signature: 8a477f597d28d172789f06886806bc55")) << name;
  }
  EXPECT_FALSE(fs::exists(folder.logs() / "CACHEDIR.TAG"));

  const fs::path missing = tmp / "missing";
  const auto e = errorOf([&] { DataFolder::cacheTagExclusion(missing); });
  EXPECT_EQ(e.code(), Code::internal);
  EXPECT_EQ(e.message(), "CACHEDIR.TAG could not be written to " + missing.string() +
                             " to exclude it from backups: No such file or directory");
}

}  // namespace
}  // namespace nimbar::storage

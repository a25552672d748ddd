#include "daemon/nimbard/workspace/volume_builder.h"

#include "daemon/nimbard/workspace/tests/workspace_fixture.h"
#include "kit/foundation/byte_count_text.h"
#include "kit/foundation/testing.h"

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;
using nimbar::testing::errorOf;
using Code = NimbarError::Code;

std::string refusedText(const std::string& path, const std::string& reason) {
  return "The further folder " + path + " (run.filesystem.volumes) can't be shared: " + reason + ".";
}

// A base outside the folders a VM keeps for itself (/tmp, /var, /opt, /run...): further folders
// are mounted in the VM at their own paths.
class VolumeBuilderTest : public testing::TempTree {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(NIMBAR_BINARY_DIR) / "nimbar-vol-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl);
    mkdir("home/Projects/web-app");
    mkdir("home/.ssh");
    mkdir("home/.config/gh");
    mkdir("cfg/.nimbar-preview");
    mkdir("data/runs");
    mkdir("data/vms/vm-001/share");
    write("extra/a/one.txt", "one\n");
    write("extra/a/.git/config", "[core]\n");
    write("extra/a/.env", "SECRET=1\n");
    write("extra/b/two.txt", "two!!\n");
    forbidden_ = ForbiddenFolders{p("home"), p("cfg/.nimbar-preview"), p("data")};
    project_ = ShareRoot::open(p("home/Projects/web-app"), forbidden_);
    share_ = ShareRoot::open(p("data/vms/vm-001/share"), forbidden_, ShareRoot::Kind::workspace, 1, 1, false);
  }
  std::string p(const std::string& rel) const { return path(rel).string(); }
  VolumeBuilder builder(CloneWalk::Mode mode = CloneWalk::Mode::automatic, std::int64_t budget = CloneWalk::defaultMaxCopyBytes,
                        std::uint64_t free = std::uint64_t{1} << 40) const {
    return VolumeBuilder(storage::DataFolder(path("data")), forbidden_, {}, mode, CloneWalk::defaultMaxEntries, budget,
                         ShareRoot::defaultScanLimit, "/home/agent", 100, [free](int) { return free; });
  }
  std::vector<RunVolume> build(const VolumeBuilder& b, const std::vector<std::string>& paths, std::int64_t copied = 0) {
    return b.build(paths, *project_, "/workspace", *share_, run_, copied);
  }
  ForbiddenFolders forbidden_;
  std::shared_ptr<ShareRoot> project_;
  std::shared_ptr<ShareRoot> share_;
  RunID run_ = *RunID::fromRawValue("run_01JF0000000000000000000000");
};

TEST(VolumeBuilderText, RulesOnThePathAsWritten) {
  const std::string vmTmp = ConfigureRun::mountPathRefusal("/tmp/x", "/home/agent").value_or("?");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"relative", "it is not a clean absolute path"},
      {"/a//b", "it is not a clean absolute path"},
      {"/a/", "it is not a clean absolute path"},
      {"/a/./b", "it is not a clean absolute path"},
      {"/a\tb", "it is not a clean absolute path"},
      {"/", "it is not a clean absolute path"},
      {"/tmp/x", "its path in the VM " + vmTmp},
      {"/w/p", "it is the project folder"},
      {"/w/p/sub", "it lies inside the project folder"},
      {"/w", "it holds the project folder"},
      {"/x/a/b", "it overlaps the further folder /x/a"},
  };
  for (const auto& [text, reason] : cases) {
    const std::string& path = text;  // a lambda may not capture a structured binding (clang 14)
    const NimbarError e = errorOf([&] { VolumeBuilder::checkText(path, "/w/p", {"/y", "/x/a"}, "/home/agent"); });
    EXPECT_EQ(e.code(), Code::shareRefused);
    EXPECT_EQ(e.message(), refusedText(path, reason)) << path;
  }
  EXPECT_NO_THROW(VolumeBuilder::checkText("/data/sets", "/w/p", {"/x/a"}, "/home/agent"));
  EXPECT_EQ(VolumeBuilder::reason(NimbarError(Code::shareRefused, "/p is the home folder, which a VM can't share. Use..."), "/p"),
            "it is the home folder");
}

TEST_F(VolumeBuilderTest, RefusesSignInFoldersTheProjectLinksAndOverlaps) {
  const VolumeBuilder b = builder();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {p("home/.ssh"), "it holds sign-in data (~/.ssh) and is not shared with a VM"},
      {p("home/.config"), "it holds sign-in data (~/.config/gcloud) and is not shared with a VM"},
      {p("home/.config/gh"), "it holds sign-in data (~/.config/gh) and is not shared with a VM"},
      {p("home"), "it is the home folder"},  // the share-root opener refuses it first
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const NimbarError e = errorOf([&] { b.open({cases[i].first}, *project_, "/workspace"); });
    EXPECT_EQ(e.message(), refusedText(cases[i].first, cases[i].second));
  }
  EXPECT_EQ(errorOf([&] { b.open({p("home/Projects/web-app")}, *project_, "/workspace"); }).message(),
            refusedText(p("home/Projects/web-app"), "it is the project folder"));
  mkdir("home/Projects/web-app/sub");
  EXPECT_EQ(errorOf([&] { b.open({p("home/Projects/web-app/sub")}, *project_, "/workspace"); }).message(),
            refusedText(p("home/Projects/web-app/sub"), "it lies inside the project folder"));
  EXPECT_EQ(errorOf([&] { b.open({p("home/Projects")}, *project_, "/workspace"); }).message(),
            refusedText(p("home/Projects"), "it holds the project folder"));
  link(p("extra"), "via");
  EXPECT_EQ(errorOf([&] { b.open({p("via/a")}, *project_, "/workspace"); }).message(),
            refusedText(p("via/a"), "it is reached through a symbolic link (it resolves to " + p("extra/a") +
                                        "); give the folder's own path"));
  EXPECT_EQ(errorOf([&] { b.open({p("extra/missing")}, *project_, "/workspace"); }).message(),
            refusedText(p("extra/missing"), "it does not exist"));
  const std::vector<std::string> nine(9, p("extra/a"));
  EXPECT_EQ(errorOf([&] { b.open(nine, *project_, "/workspace"); }).message(),
            "run.filesystem.volumes names 9 folders; at most 8 are allowed.");
  const int before = testing::openFdCount();
  auto roots = b.open({p("extra/a"), p("extra/b")}, *project_, "/workspace");
  EXPECT_EQ(roots.size(), 2u);
  for (auto& r : roots) r->close();
  roots.clear();
  EXPECT_EQ(testing::openFdCount(), before);
}

TEST_F(VolumeBuilderTest, FreeSpaceAtAndPastEquality) {
  const UniqueFd fd = open("data");
  EXPECT_NO_THROW(builder(CloneWalk::Mode::automatic, 1000, 150).checkFree("/x", fd.get(), 50));
  const NimbarError e = errorOf([&] { builder(CloneWalk::Mode::automatic, 1000, 149).checkFree("/x", fd.get(), 50); });
  EXPECT_EQ(e.code(), Code::capacity);
  EXPECT_EQ(e.message(), "The further folder /x (run.filesystem.volumes) can't be shared: it needs " + fileSizeText(150) +
                             " free on the disk of Nimbar's data folder, and only " + fileSizeText(149) + " is free.");
  VolumeBuilder unreadable = builder();
  unreadable.freeBytes = [](int) { return std::nullopt; };
  EXPECT_EQ(errorOf([&] { unreadable.checkFree("/x", fd.get(), 0); }).message(),
            refusedText("/x", "the free space of the disk of Nimbar's data folder can't be read"));
  EXPECT_TRUE(VolumeBuilder::freeBytesOf(fd.get()).has_value());
}

TEST_F(VolumeBuilderTest, PlacesAllFoldersOrNone) {
  EXPECT_EQ(builder().build({}, *project_, "/workspace", *project_, run_), std::vector<RunVolume>{});
  const int before = testing::openFdCount();
  const auto volumes = build(builder(), {p("extra/a"), p("extra/b")});
  EXPECT_EQ(volumes, (std::vector<RunVolume>{{"volumes/1", p("extra/a")}, {"volumes/2", p("extra/b")}}));
  EXPECT_EQ(read(path("data/vms/vm-001/share/volumes/1/one.txt")), "one\n");
  EXPECT_FALSE(exists("data/vms/vm-001/share/volumes/1/.git"));
  EXPECT_FALSE(exists("data/vms/vm-001/share/volumes/1/.env"));
  EXPECT_FALSE(exists("data/runs/" + run_.rawValue() + "/volumes-staging"));
  EXPECT_EQ(testing::openFdCount(), before);

  // The share already has volumes: nothing changes, no staging is left.
  const NimbarError again = errorOf([&] { build(builder(), {p("extra/a")}); });
  EXPECT_EQ(again.code(), Code::conflict);
  EXPECT_EQ(again.message(), share_->path() + "/volumes already exists.");
  EXPECT_FALSE(exists("data/runs/" + run_.rawValue() + "/volumes-staging"));
  fs::remove_all(path("data/vms/vm-001/share/volumes"));

  // A leftover staging folder is kept and refused.
  write("data/runs/" + run_.rawValue() + "/volumes-staging/old", "x");
  EXPECT_EQ(errorOf([&] { build(builder(), {p("extra/a")}); }).message(),
            path("data/runs").string() + "/" + run_.rawValue() + "/volumes-staging already exists.");
  EXPECT_TRUE(exists("data/runs/" + run_.rawValue() + "/volumes-staging/old"));
}

TEST_F(VolumeBuilderTest, CopiesShareOneBudgetWithTheProject) {
  // extra/a copies 4 bytes (".git" is VM-local, .env counts), extra/b 6.
  const std::int64_t aSize = 4 + 9;
  const VolumeBuilder b = builder(CloneWalk::Mode::copyOnly, 100);
  EXPECT_EQ(build(b, {p("extra/b")}, 94).size(), 1u);  // 6 left, 6 needed
  fs::remove_all(path("data/vms/vm-001/share/volumes"));

  const NimbarError e = errorOf([&] { build(b, {p("extra/a"), p("extra/b")}, 100 - aSize - 5); });
  EXPECT_EQ(e.code(), Code::shareRefused);
  EXPECT_EQ(e.message(), refusedText(p("extra/b"), "this disk can't clone it, so it would be copied (" + fileSizeText(6) +
                                                       "), and the copies of the project and the further folders "
                                                       "together may not pass " +
                                                       fileSizeText(100) + "; " + fileSizeText(5) + " is left"));
  EXPECT_FALSE(exists("data/vms/vm-001/share/volumes"));
  EXPECT_FALSE(exists("data/runs/" + run_.rawValue() + "/volumes-staging"));
}

}  // namespace
}  // namespace nimbar::daemon

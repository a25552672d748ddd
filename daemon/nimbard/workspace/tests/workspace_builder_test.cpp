#include "daemon/nimbard/workspace/workspace_builder.h"

#include "daemon/nimbard/workspace/tests/workspace_fixture.h"
#include "kit/foundation/testing.h"

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;
using nimbar::testing::errorOf;
using Code = NimbarError::Code;

class WorkspaceBuilderTest : public testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    mkdir("home/Projects/web-app");
    mkdir("cfg/.nimbar-preview");
    mkdir("data/runs");
    mkdir("data/vms/vm-001/share");
    mkdir("data/vms/vm-002/share");
    forbidden_ = ForbiddenFolders{p("home"), p("cfg/.nimbar-preview"), p("data")};
    write("home/Projects/web-app/src/main.c", "int main;\n", 0755);
    write("home/Projects/web-app/.env", "SECRET=1\n");
    write("home/Projects/web-app/node_modules/x/index.js", "x");
    write("home/Projects/web-app/.git/HEAD", "ref: refs/heads/main\n");
    write("home/Projects/web-app/.git/config", "[credential]\n\thelper = store\n");
    write("home/Projects/web-app/.git/hooks/pre-commit", "#!/bin/sh\n", 0755);
  }
  std::string p(const std::string& rel) const { return path(rel).string(); }
  std::shared_ptr<ShareRoot> project() { return ShareRoot::open(p("home/Projects/web-app"), forbidden_); }
  std::shared_ptr<ShareRoot> share(const std::string& vm = "vm-001") {
    return ShareRoot::open(p("data/vms/" + vm + "/share"), forbidden_, ShareRoot::Kind::workspace);
  }
  WorkspaceBuilder builder(std::int64_t maxEntries = CloneWalk::defaultMaxEntries) const {
    return WorkspaceBuilder(storage::DataFolder(fs::canonical(path("data"))), CloneWalk::defaultVMLocalNames(), {},
                            CloneWalk::Mode::automatic, maxEntries);
  }
  RunID run_ = *RunID::fromRawValue("run_01JF0000000000000000000000");
  ForbiddenFolders forbidden_;
};

TEST_F(WorkspaceBuilderTest, ProjectToBaselineToStagingToShareAndBack) {
  const int before = testing::openFdCount();
  WorkspaceBuilder::Outcome outcome;
  {
    const auto projectRoot = project();
    const auto shareRoot = share();
    outcome = builder().build(*projectRoot, *shareRoot, run_, VMID("vm-001"));
  }
  EXPECT_EQ(testing::openFdCount(), before);
  const std::string runDir = "data/runs/" + run_.rawValue();
  EXPECT_EQ(outcome.baseline.skippedVMLocal, std::vector<std::string>{"node_modules"});
  EXPECT_EQ(outcome.excluded, (std::vector<ExcludedFile>{{".env", "an environment file"}}));
  EXPECT_EQ(outcome.git.gitData, GitCleanup::GitData::folder);
  EXPECT_EQ(outcome.git.hooksEmptied, std::vector<std::string>{".git/hooks"});
  EXPECT_EQ(outcome.trackedExcluded.notListedReason, "The repository has no index.");
  EXPECT_TRUE(exists(runDir + "/baseline/.env"));
  EXPECT_EQ(read(path(runDir + "/baseline/.git/config")), "[credential]\n\thelper = store\n");
  EXPECT_FALSE(exists(runDir + "/staging"));
  EXPECT_FALSE(exists("data/vms/vm-001/share/workspace/.env"));
  EXPECT_EQ(read(path("data/vms/vm-001/share/workspace/.git/config")), "\n\n");
  EXPECT_EQ(lstatOf(path("data/vms/vm-001/share/workspace/src/main.c")).st_mode & 0777, 0755u);
  EXPECT_TRUE(exists("home/Projects/web-app/.env"));  // the project is never touched

  const fs::path back = builder().finish(run_, VMID("vm-001"));
  EXPECT_EQ(back, fs::canonical(path("data")) / "runs" / run_.rawValue() / "workspace");
  EXPECT_TRUE(exists(runDir + "/workspace/src/main.c"));
  EXPECT_FALSE(exists("data/vms/vm-001/share/workspace"));
  EXPECT_EQ(testing::openFdCount(), before);
}

TEST_F(WorkspaceBuilderTest, RefusesBeforeMakingAnything) {
  const auto projectRoot = project();
  const auto shareRoot = share();
  const std::string runDir = "data/runs/" + run_.rawValue();
  const NimbarError kinds = errorOf([&] { builder().build(*shareRoot, *projectRoot, run_, VMID("vm-001")); });
  EXPECT_EQ(kinds.code(), Code::invalidState);
  EXPECT_EQ(kinds.message(), "The workspace needs a project root and a share folder.");
  const NimbarError foreign = errorOf([&] { builder().build(*projectRoot, *shareRoot, run_, VMID("vm-002")); });
  EXPECT_EQ(foreign.code(), Code::shareRefused);
  EXPECT_EQ(foreign.message(), shareRoot->path() + " is not the share folder of vm-002.");
  EXPECT_EQ(errorOf([&] { builder().build(*projectRoot, *shareRoot, run_, VMID("vm-x")); }).code(), Code::invalidState);

  write("data/vms/vm-001/share/notes.txt", "stray");
  const NimbarError stray = errorOf([&] { builder().build(*projectRoot, *shareRoot, run_, VMID("vm-001")); });
  EXPECT_EQ(stray.code(), Code::shareRefused);
  EXPECT_EQ(stray.message(), shareRoot->path() + " holds notes.txt, which a VM's share may not hold.");
  EXPECT_FALSE(exists(runDir));
}

TEST_F(WorkspaceBuilderTest, FailuresLeaveExistingFoldersAndRemoveWhatTheyMade) {
  const auto projectRoot = project();
  const auto shareRoot = share();
  const std::string runDir = "data/runs/" + run_.rawValue();
  const std::string runPath = (fs::canonical(path("data")) / "runs" / run_.rawValue()).string();

  write(runDir + "/baseline/old", "kept");
  NimbarError e = errorOf([&] { builder().build(*projectRoot, *shareRoot, run_, VMID("vm-001")); });
  EXPECT_EQ(e.code(), Code::conflict);
  EXPECT_EQ(e.message(), runPath + "/baseline already exists.");
  EXPECT_TRUE(exists(runDir + "/baseline/old"));
  fs::remove_all(path(runDir + "/baseline"));

  mkdir(runDir + "/staging");
  e = errorOf([&] { builder().build(*projectRoot, *shareRoot, run_, VMID("vm-001")); });
  EXPECT_EQ(e.message(), runPath + "/staging already exists.");
  EXPECT_TRUE(exists(runDir + "/baseline"));
  fs::remove_all(path(runDir + "/staging"));
  fs::remove_all(path(runDir + "/baseline"));

  write("data/vms/vm-001/share/workspace/theirs", "kept");
  e = errorOf([&] { builder().build(*projectRoot, *shareRoot, run_, VMID("vm-001")); });
  EXPECT_EQ(e.code(), Code::conflict);
  EXPECT_EQ(e.message(), shareRoot->path() + "/workspace already exists.");
  EXPECT_FALSE(exists(runDir + "/baseline"));
  EXPECT_FALSE(exists(runDir + "/staging"));
  EXPECT_TRUE(exists(runDir));
  EXPECT_TRUE(exists("data/vms/vm-001/share/workspace/theirs"));
  fs::remove_all(path("data/vms/vm-001/share/workspace"));

  e = errorOf([&] { builder(3).build(*projectRoot, *shareRoot, run_, VMID("vm-001")); });
  EXPECT_EQ(e.code(), Code::capacity);
  EXPECT_FALSE(exists(runDir + "/baseline"));
  EXPECT_FALSE(exists(runDir + "/staging"));
}

TEST_F(WorkspaceBuilderTest, FinishMovesNothingWhenTheWorkspaceIsGoneOrReplaced) {
  mkdir("data/runs/" + run_.rawValue());
  const std::string sharePath = (fs::canonical(path("data")) / "vms/vm-001/share").string();
  NimbarError e = errorOf([&] { builder().finish(run_, VMID("vm-001")); });
  EXPECT_EQ(e.code(), Code::internal);
  EXPECT_EQ(e.message(), "Can't find the workspace in " + sharePath + ": No such file or directory.");

  write("data/vms/vm-001/share/workspace", "a file");
  e = errorOf([&] { builder().finish(run_, VMID("vm-001")); });
  EXPECT_EQ(e.code(), Code::shareRefused);
  EXPECT_EQ(e.message(), sharePath + "/workspace is not a folder any more, so it was not moved.");
  fs::remove(path("data/vms/vm-001/share/workspace"));

  mkdir("data/vms/vm-001/share/workspace");
  mkdir("data/runs/" + run_.rawValue() + "/workspace");
  e = errorOf([&] { builder().finish(run_, VMID("vm-001")); });
  EXPECT_EQ(e.code(), Code::conflict);
  EXPECT_TRUE(exists("data/vms/vm-001/share/workspace"));
}

TEST_F(WorkspaceBuilderTest, ANewUsersProjectIsCopiedAndTheHomeFolderRefused) {
  const NimbarError home = errorOf([&] { ShareRoot::open(p("home"), forbidden_); });
  EXPECT_EQ(home.message(), p("home") +
                                " is the home folder, which a VM can't share. Use the project's own folder, such as "
                                "~/Projects/web-app.");
  EXPECT_NO_THROW(WorkspaceBuilder::probeProjectFolder(p("home/Projects/web-app")));
}

}  // namespace
}  // namespace nimbar::daemon

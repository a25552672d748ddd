#include "daemon/nimbard/workspace/session_copy.h"

#include "daemon/nimbard/workspace/tests/workspace_fixture.h"
#include "kit/foundation/testing.h"

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;
using nimbar::testing::errorOf;
using Code = NimbarError::Code;

class SessionCopyTest : public testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    dir_ = fs::canonical(dir_);
    write("home/Projects/web-app/src/main.c", "int main;\n");
    write("home/Projects/web-app/.env", "SECRET=1\n");
    write("home/Projects/web-app/node_modules/x.js", "x");
    write("home/Projects/web-app/.git/config", "[credential]\n\thelper = store\n");
    mkdir("cfg/.nimbar-preview");
    mkdir("data/images/.building/" + session_.rawValue());
    mkdir("data/vms/vm-001/share");
    mkdir("data/vms/vm-002/share");
    forbidden_ = ForbiddenFolders{path("home").string(), path("cfg/.nimbar-preview").string(), path("data").string()};
    project_ = ShareRoot::open(path("home/Projects/web-app").string(), forbidden_);
    share_ = ShareRoot::open(path("data/vms/vm-001/share").string(), forbidden_, ShareRoot::Kind::workspace);
  }
  SessionCopy copy() const { return SessionCopy(storage::DataFolder(path("data"))); }
  BuildID session_ = *BuildID::fromRawValue("build_01JF0000000000000000000000");
  ForbiddenFolders forbidden_;
  std::shared_ptr<ShareRoot> project_;
  std::shared_ptr<ShareRoot> share_;
};

TEST_F(SessionCopyTest, CopiesACleanedProjectIntoTheShare) {
  const int before = testing::openFdCount();
  const CloneWalk::Report report = copy().build(*project_, *share_, session_, VMID("vm-001"));
  EXPECT_EQ(report.skippedVMLocal, std::vector<std::string>{"node_modules"});
  EXPECT_TRUE(exists("data/vms/vm-001/share/workspace/src/main.c"));
  EXPECT_FALSE(exists("data/vms/vm-001/share/workspace/.env"));
  EXPECT_EQ(read(path("data/vms/vm-001/share/workspace/.git/config")), "\n\n");
  EXPECT_FALSE(exists("data/images/.building/" + session_.rawValue() + "/project-copy"));
  EXPECT_EQ(testing::openFdCount(), before);
}

TEST_F(SessionCopyTest, RefusalsLeaveTheShareAndLeftoversAlone) {
  EXPECT_EQ(errorOf([&] { copy().build(*share_, *project_, session_, VMID("vm-001")); }).message(),
            "The session copy needs a project root and a share folder.");
  EXPECT_EQ(errorOf([&] { copy().build(*project_, *share_, session_, VMID("vm-002")); }).message(),
            share_->path() + " is not the share folder of vm-002.");

  const std::string build = "data/images/.building/" + session_.rawValue();
  write(build + "/project-copy/old", "x");
  const NimbarError left = errorOf([&] { copy().build(*project_, *share_, session_, VMID("vm-001")); });
  EXPECT_EQ(left.code(), Code::conflict);
  EXPECT_EQ(left.message(), path(build).string() + "/project-copy exists.");
  EXPECT_TRUE(exists(build + "/project-copy/old"));
  fs::remove_all(path(build + "/project-copy"));

  write("data/vms/vm-001/share/workspace/theirs", "kept");
  const NimbarError taken = errorOf([&] { copy().build(*project_, *share_, session_, VMID("vm-001")); });
  EXPECT_EQ(taken.code(), Code::conflict);
  EXPECT_EQ(taken.message(), share_->path() + "/workspace already exists.");
  EXPECT_FALSE(exists(build + "/project-copy"));
  EXPECT_TRUE(exists("data/vms/vm-001/share/workspace/theirs"));
}

}  // namespace
}  // namespace nimbar::daemon

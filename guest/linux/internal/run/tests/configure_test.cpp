#include "guest/linux/internal/run/configure.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guest/linux/internal/run/tests/fake_host.h"
#include "guest/linux/internal/run/tests/temp_root.h"
#include "kit/guest/configure_run.h"

namespace nimbar::guest::run {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeHost;
using testing::TempRoot;
namespace fs = std::filesystem;

TEST(CheckMountPath, RefusesTheRootAndOverlapsAndAcceptsNeighbours) {
  struct Case {
    std::string path;
    std::string want;  // empty: accepted
  } cases[] = {
      {"/", "the mount path is the root folder"},
      {"//", "the mount path is the root folder"},
      {"/tmp/..", "the mount path is the root folder"},
      {"/mnt", "the mount path /mnt overlaps /mnt/share"},
      {"/var/lib", "the mount path /var/lib overlaps /var/lib/nimbar"},
      {"/home/agent", "the mount path /home/agent overlaps /home/agent"},
      {"/home", "the mount path /home overlaps /home/agent"},
      {"/home/agent/p/", "the mount path /home/agent/p overlaps /home/agent"},
      {"/usr/lib", "the mount path /usr/lib overlaps /usr"},
      {"/usrx", ""},
      {"/homework", ""},
      {"/work/proj", ""},
  };
  for (const auto& c : cases) {
    result::Status s = checkMountPath(c.path, "/home/agent");
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.path << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s.ok()) << c.path;
      EXPECT_EQ(s.error().text(), c.want);
    }
  }
  EXPECT_FALSE(within("/usrx", "/usr"));
  EXPECT_TRUE(within("/usr/lib", "/usr/"));
  EXPECT_TRUE(within("/anything", "/"));
}

class Configure : public ::testing::Test {
 protected:
  Configure() : host(root.path()) {
    m.mountPath = "/work/proj";
    m.guestUser = {"agent", 1000, 1000, "/home/agent"};
    fs::create_directories(root / "mnt/share/workspace/src");
  }
  result::Status run() {
    return configure(root.path(), host, m, [this](const std::string& line) { logs.push_back(line); });
  }
  std::vector<std::string> callsStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : host.calls)
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }

  TempRoot root;
  FakeHost host;
  ConfigureRun m;
  std::vector<std::string> logs;
};

TEST_F(Configure, MountsTheShareAndBindsTheWorkspaceOnHeldFolders) {
  ASSERT_TRUE(run().ok());
  EXPECT_THAT(host.calls, ElementsAre("mount share /mnt/share virtiofs nosuid,nodev",
                                      "bind /mnt/share/workspace /work/proj"));
  EXPECT_TRUE(fs::is_directory(root / "work/proj"));
}

TEST_F(Configure, FallsBackTo9pAndNamesBothAttemptsWhenBothFail) {
  host.failMount = {"virtiofs"};
  ASSERT_TRUE(run().ok());
  EXPECT_THAT(callsStarting("mount"), ElementsAre("mount share /mnt/share virtiofs nosuid,nodev",
                                                  "mount share /mnt/share 9p nosuid,nodev trans=virtio,version=9p2000.L"));

  FakeHost again(root.path());
  again.failMount = {"virtiofs", "9p"};
  result::Status s = configure(root.path(), again, m, [](const std::string&) {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "mount the share: virtiofs: no such device; 9p: no such device");
}

TEST_F(Configure, RefusesAShareHoldingAnythingElseBeforeBinding) {
  struct Case {
    std::string name;
    bool link;
  } cases[] = {{"secrets", false}, {"inbox", true}, {"notes.txt", false}};
  for (const auto& c : cases) {
    TempRoot r;
    fs::create_directories(r / "mnt/share/workspace");
    fs::create_directories(r / "mnt/share/volumes");
    if (c.link) {
      fs::create_directory_symlink("/etc", r / ("mnt/share/" + c.name));
    } else if (c.name.find('.') != std::string::npos) {
      r.write("mnt/share/" + c.name, "x");
    } else {
      fs::create_directories(r / ("mnt/share/" + c.name));
    }
    FakeHost h(r.path());
    result::Status s = configure(r.path(), h, m, [](const std::string&) {});
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().text(), "the share holds \"" + c.name + "\", which a run's share may not hold");
    EXPECT_EQ(h.calls.size(), 1u) << "only the mount: nothing bound";
    EXPECT_FALSE(fs::exists(r / "work/proj"));
  }
}

TEST_F(Configure, RefusesALinkOnTheWayToTheMountPath) {
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "work");
  result::Status s = run();
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), HasSubstr("make /work/proj: not a plain folder: work/proj"));
  EXPECT_TRUE(s.is(result::ErrSkipTarget()));
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

TEST_F(Configure, AMissingWorkspaceFailsThePlanBeforeTheMountPathIsMade) {
  fs::remove_all(root / "mnt/share/workspace");
  result::Status s = run();
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), HasSubstr("look for VM-local folders: "));
  EXPECT_FALSE(fs::exists(root / "work"));
}

TEST_F(Configure, BindsFurtherFoldersReadOnlyThenTheVolumesFolderItself) {
  fs::create_directories(root / "mnt/share/volumes/1");
  fs::create_directories(root / "mnt/share/volumes/2");
  m.volumes = {{"volumes/1", "/data/a"}, {"volumes/2", "/data/b"}};
  ASSERT_TRUE(run().ok());
  EXPECT_THAT(callsStarting("bindro"), ElementsAre("bindro /mnt/share/volumes/1 /data/a", "bindro /mnt/share/volumes/2 /data/b",
                                                   "bindro /mnt/share/volumes /mnt/share/volumes"));
}

TEST_F(Configure, FurtherFolderFaults) {
  struct Case {
    std::vector<RunVolume> volumes;
    std::string want;
  } cases[] = {
      {{{"volumes/1", "/data/a"}, {"volumes/3", "/data/b"}}, "the further folder /data/b has the sub-folder \"volumes/3\""},
      {{{"volumes/1", "/work/proj/x"}}, "the further folder /work/proj/x overlaps the project path /work/proj"},
      {{{"volumes/1", "/data"}, {"volumes/2", "/data/b"}}, "the further folders /data and /data/b overlap"},
      {{{"volumes/1", "/opt/x"}}, "the further folder /opt/x overlaps /opt, which the VM keeps for itself"},
  };
  for (const auto& c : cases) {
    m.volumes = c.volumes;
    FakeHost h(root.path());
    result::Status s = bindVolumes(root.path(), h, m);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_TRUE(h.calls.empty());
  }
}

TEST_F(Configure, AFurtherFolderThatIsNoFolderUndoesTheEarlierBinds) {
  fs::create_directories(root / "mnt/share/volumes/1");
  root.write("mnt/share/volumes/2", "a file");
  fs::create_directories(root / "mnt/share/volumes/3-target");
  fs::create_directory_symlink(root / "mnt/share/volumes/3-target", root / "mnt/share/volumes/3");
  m.volumes = {{"volumes/1", "/data/a"}, {"volumes/2", "/data/b"}};
  result::Status s = bindVolumes(root.path(), host, m);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "the further folder /data/b is not a folder in the share (/mnt/share/volumes/2)");
  EXPECT_THAT(host.calls, ElementsAre("bindro /mnt/share/volumes/1 /data/a", "unmount /data/a"));

  FakeHost h(root.path());
  m.volumes = {{"volumes/1", "/data/a"}, {"volumes/2", "/data/b"}, {"volumes/3", "/data/c"}};
  fs::remove(root / "mnt/share/volumes/2");
  fs::create_directories(root / "mnt/share/volumes/2");
  s = bindVolumes(root.path(), h, m);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), HasSubstr("/data/c is not a folder in the share"));
  EXPECT_THAT(h.calls, ElementsAre("bindro /mnt/share/volumes/1 /data/a", "bindro /mnt/share/volumes/2 /data/b",
                                   "unmount /data/b", "unmount /data/a"));
}

TEST_F(Configure, WithoutCapabilitiesOnlyTheFeaturesThatNeedThemFail) {
  host.volumeCap = false;
  host.localCap = false;
  ASSERT_TRUE(run().ok()) << "no further and no VM-local folders";
  EXPECT_TRUE(callsStarting("bindro").empty()) << "the volumes folder is not touched";

  m.volumes = {{"volumes/1", "/data/a"}};
  FakeHost h(root.path());
  h.volumeCap = false;
  EXPECT_EQ(bindVolumes(root.path(), h, m).error().text(), "this guest cannot bind further folders");

  m.volumes.clear();
  m.vmLocalFolders = {"node_modules"};
  FakeHost l(root.path());
  l.localCap = false;
  EXPECT_EQ(configure(root.path(), l, m, [](const std::string&) {}).error().text(),
            "this guest cannot bind VM-local folders");
}

TEST_F(Configure, PlansVMLocalFoldersThreeLevelsDeep) {
  for (auto d : {"node_modules/x", "web/node_modules/x/node_modules", "a/b/c/node_modules", "a/b/node_modules"})
    fs::create_directories(root / ("mnt/share/workspace/" + std::string(d)));
  auto plan = planVMLocal(host, root / "mnt/share/workspace", {"node_modules"});
  ASSERT_TRUE(plan.ok());
  EXPECT_THAT(*plan, ElementsAre(localTarget{"a/b/node_modules", false}, localTarget{"node_modules", false},
                                 localTarget{"web/node_modules", false}));

  auto missing = planVMLocal(host, root / "mnt/share/workspace", {".venv/", "build/out"});
  ASSERT_TRUE(missing.ok());
  EXPECT_THAT(*missing, ElementsAre(localTarget{".venv/", false}, localTarget{"build/out", false}));
  auto made = planVMLocal(host, root / "mnt/share/workspace", {".venv"});
  EXPECT_THAT(*made, ElementsAre(localTarget{".venv", true}));
}

TEST_F(Configure, SkippedVMLocalTargetsDoNotUseANumber) {
  fs::create_directories(root / "mnt/share/workspace/a/node_modules");
  fs::create_directories(root / "mnt/share/workspace/b/node_modules");
  m.vmLocalFolders = {"node_modules"};
  host.failBindLocal.emplace("a/node_modules", result::Error::because(result::ErrSkipTarget(), "a/node_modules (too many levels of symbolic links)"));
  ASSERT_TRUE(run().ok());
  EXPECT_THAT(callsStarting("bindlocal"),
              ElementsAre("bindlocal /work/proj a/node_modules /var/lib/nimbar/local/1 1000:1000",
                          "bindlocal /work/proj b/node_modules /var/lib/nimbar/local/1 1000:1000",
                          "bindlocal /work/proj node_modules create /var/lib/nimbar/local/2 1000:1000"));
  EXPECT_THAT(logs, ElementsAre("VM-local folder a/node_modules skipped: not a plain folder: a/node_modules (too many "
                                "levels of symbolic links)",
                                "VM-local folder b/node_modules bound", "VM-local folder node_modules bound"));
  EXPECT_TRUE(fs::is_directory(root / "var/lib/nimbar/local"));

  FakeHost h(root.path());
  h.failBindLocal.emplace("a/node_modules", result::Error("permission denied"));
  result::Status s = configure(root.path(), h, m, [](const std::string&) {});
  EXPECT_EQ(s.error().text(), "bind a local folder over a/node_modules: permission denied");
}

}  // namespace
}  // namespace nimbar::guest::run

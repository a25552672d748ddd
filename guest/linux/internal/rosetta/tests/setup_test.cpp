#include "guest/linux/internal/rosetta/setup.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "guest/linux/internal/provision/fake_command.h"
#include "guest/linux/internal/run/tests/temp_root.h"

namespace nimbar::guest::rosetta {
namespace {

namespace fs = std::filesystem;
using provision::FakeCommand;
using run::testing::TempRoot;

const std::string kDrivers = "sys/bus/virtio/drivers/virtiofs/";
const std::string kShareMount = "mount -t virtiofs -o ro rosetta /media/rosetta";
const std::string kRegistryMount = "mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc";

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fake mount that makes what the real one would show below the test root.
class Machine {
 public:
  explicit Machine(const TempRoot& root) : root_(root) {}
  bool shareMounts = true;
  bool shareHasRuntime = true;
  FakeCommand runner{[this](const std::string&, const std::vector<std::string>& args) -> result::Result<std::string> {
    if (args.size() > 1 && args[1] == "virtiofs") {
      if (!shareMounts) return provision::exitError(32, "mount: wrong fs type");
      if (shareHasRuntime) root_.write("media/rosetta/rosetta", "runtime");
    } else {
      root_.write("proc/sys/fs/binfmt_misc/status", "enabled");
    }
    return std::string();
  }};
  rosetta::Setup setup() { return rosetta::Setup{root_.path(), &runner}; }

 private:
  const TempRoot& root_;
};

TEST(RosettaPresence, LooksAtTheTagsOfTheVirtiofsDevices) {
  TempRoot absent;
  EXPECT_EQ((rosetta::Setup{absent.path(), nullptr}.Presence()), Presence::Absent);
  TempRoot other;
  other.write(kDrivers + "virtio3/tag", "share\n");
  EXPECT_EQ((rosetta::Setup{other.path(), nullptr}.Presence()), Presence::Absent);
  TempRoot tagged;
  tagged.write(kDrivers + "virtio3/tag", "share\n");
  tagged.write(kDrivers + "virtio4/tag", std::string("rosetta\r\n\0\0", 11));
  EXPECT_EQ((rosetta::Setup{tagged.path(), nullptr}.Presence()), Presence::Tagged);
  TempRoot unreadable;
  fs::create_directories(unreadable / (kDrivers + "virtio5"));  // no tag file
  unreadable.write(kDrivers + "virtio6/tag", "share");
  EXPECT_EQ((rosetta::Setup{unreadable.path(), nullptr}.Presence()), Presence::Untagged);
}

TEST(RosettaSetup, AbsentDoesNothing) {
  TempRoot root;
  Machine machine(root);
  Result out{true, true, true};
  EXPECT_TRUE(machine.setup().Run(task::Context(), out));
  EXPECT_FALSE(out.Present || out.Mounted || out.Registered);
  EXPECT_TRUE(machine.runner.calls().empty());
  EXPECT_FALSE(fs::exists(root / "media/rosetta"));
}

TEST(RosettaSetup, MountsTheRegistryFirstAndRegistersInOneLine) {
  TempRoot root;
  root.write(kDrivers + "virtio0/tag", "rosetta");
  Machine machine(root);
  Result out;
  ASSERT_TRUE(machine.setup().Run(task::Context(), out));
  EXPECT_EQ(machine.runner.calls(), (std::vector<std::string>{kShareMount, kRegistryMount}));
  EXPECT_TRUE(out.Present && out.Mounted && out.Registered);
  const std::string line = read(root / "proc/sys/fs/binfmt_misc/register");
  EXPECT_EQ(line.size(), 190u);
  EXPECT_EQ(line, registrationLine());
  EXPECT_EQ(line,
            ":rosetta:M::\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x3e\\x00:"
            "\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:"
            "/media/rosetta/rosetta:CF");
  struct stat st {};
  ASSERT_EQ(::stat((root / "media/rosetta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(RosettaSetup, AnEntryAlreadyPresentIsLeftAlone) {
  TempRoot root;
  root.write(kDrivers + "virtio0/tag", "rosetta");
  root.write("proc/sys/fs/binfmt_misc/register", "");
  root.write("proc/sys/fs/binfmt_misc/rosetta", "enabled");
  Machine machine(root);
  Result out;
  ASSERT_TRUE(machine.setup().Run(task::Context(), out));
  EXPECT_EQ(machine.runner.calls(), std::vector<std::string>{kShareMount});
  EXPECT_TRUE(out.Registered);
  EXPECT_EQ(read(root / "proc/sys/fs/binfmt_misc/register"), "");
}

TEST(RosettaSetup, FailuresByPresence) {
  {  // Tagged: a failed mount is an error.
    TempRoot root;
    root.write(kDrivers + "virtio0/tag", "rosetta");
    Machine machine(root);
    machine.shareMounts = false;
    Result out;
    auto ran = machine.setup().Run(task::Context(), out);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text(), "mount rosetta share: exit status 32: mount: wrong fs type");
    EXPECT_TRUE(out.Present);
    EXPECT_FALSE(out.Mounted);
  }
  {  // Untagged: quietly nothing, and the mount point it made is gone again.
    TempRoot root;
    fs::create_directories(root / (kDrivers + "virtio0"));
    Machine machine(root);
    machine.shareMounts = false;
    Result out;
    EXPECT_TRUE(machine.setup().Run(task::Context(), out));
    EXPECT_FALSE(out.Present);
    EXPECT_FALSE(fs::exists(root / "media/rosetta"));
    EXPECT_TRUE(fs::exists(root / "media"));
  }
  {  // No runtime on the share.
    TempRoot root;
    root.write(kDrivers + "virtio0/tag", "rosetta");
    Machine machine(root);
    machine.shareHasRuntime = false;
    Result out;
    auto ran = machine.setup().Run(task::Context(), out);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text(),
              "rosetta share has no runtime at /media/rosetta/rosetta: stat /media/rosetta/rosetta: no such file or "
              "directory");
    EXPECT_TRUE(out.Present && out.Mounted);
    EXPECT_FALSE(out.Registered);
  }
}

}  // namespace
}  // namespace nimbar::guest::rosetta

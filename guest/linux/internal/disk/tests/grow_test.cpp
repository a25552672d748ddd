#include "guest/linux/internal/disk/grow.h"

#include <map>

#include <gtest/gtest.h>

#include "guest/linux/internal/provision/fake_command.h"

namespace nimbar::guest::disk {
namespace {

using provision::FakeCommand;

// Answers by program name; a missing name answers with empty output.
FakeCommand tools(std::map<std::string, result::Result<std::string>> answers) {
  return FakeCommand([answers](const std::string& name, const std::vector<std::string>&) -> result::Result<std::string> {
    auto it = answers.find(name);
    if (it == answers.end()) return std::string();
    return it->second;
  });
}

TEST(SplitPartition, KnowsBothPartitionNamings) {
  struct Case {
    const char* device;
    const char* disk;
    int partition;
  } ok[] = {{"/dev/vda1", "/dev/vda", 1},
            {"/dev/sda15", "/dev/sda", 15},
            {"/dev/nvme0n1p2", "/dev/nvme0n1", 2},
            {"/dev/mmcblk0p1", "/dev/mmcblk0", 1}};
  for (const auto& c : ok) {
    auto split = splitPartition(c.device);
    ASSERT_TRUE(split) << c.device;
    EXPECT_EQ(split->first, c.disk);
    EXPECT_EQ(split->second, c.partition);
  }
  for (const char* bad : {"/dev/mapper/root", "/dev/dm-0", "/dev/vda", "/dev/nvme0n1", "vda1", "/dev/VDA1", "/dev/sda1p"}) {
    auto split = splitPartition(bad);
    ASSERT_FALSE(split) << bad;
    EXPECT_EQ(split.error().text(), "root device \"" + std::string(bad) + "\" is not a plain partition");
  }
}

TEST(Grow, GrowsThePartitionThenTheFileSystem) {
  struct Case {
    const char* name;
    std::string findmnt;
    result::Result<std::string> growpart;
    result::Result<std::string> resize;
    std::vector<std::string> calls;
    std::string error;
    bool grown, resized;
  } cases[] = {
      {"xfs grown", "/dev/vda1 xfs\n", std::string("CHANGED: partition=1 start=2048"), std::string(),
       {"findmnt -n -o SOURCE,FSTYPE /", "growpart /dev/vda 1", "xfs_growfs /"}, "", true, true},
      {"ext4 on nvme", "/dev/nvme0n1p2   ext4", std::string("CHANGED"), std::string(),
       {"findmnt -n -o SOURCE,FSTYPE /", "growpart /dev/nvme0n1 2", "resize2fs /dev/nvme0n1p2"}, "", true, true},
      {"NOCHANGE still resizes", "/dev/vda1 ext4", provision::exitError(1, "NOCHANGE: partition 1 is size 100"),
       std::string(), {"findmnt -n -o SOURCE,FSTYPE /", "growpart /dev/vda 1", "resize2fs /dev/vda1"}, "", false, true},
      {"btrfs refused", "/dev/vda1 btrfs", std::string("CHANGED"), std::string(),
       {"findmnt -n -o SOURCE,FSTYPE /", "growpart /dev/vda 1"}, "cannot grow a \"btrfs\" file system", true, false},
      {"device mapper", "/dev/mapper/root ext4", std::string(), std::string(), {"findmnt -n -o SOURCE,FSTYPE /"},
       "root device \"/dev/mapper/root\" is not a plain partition", false, false},
      {"odd findmnt", "  /dev/vda1  \n", std::string(), std::string(), {"findmnt -n -o SOURCE,FSTYPE /"},
       "findmnt: unexpected output \"/dev/vda1\"", false, false},
      {"growpart fails", "/dev/vda1 xfs", provision::exitError(2, "FAILED: no tools"), std::string(),
       {"findmnt -n -o SOURCE,FSTYPE /", "growpart /dev/vda 1"}, "growpart: exit status 2: FAILED: no tools", false,
       false},
      {"resize fails", "/dev/vda1 xfs", std::string("NOCHANGE"), provision::exitError(1, "xfs_growfs: bad"),
       {"findmnt -n -o SOURCE,FSTYPE /", "growpart /dev/vda 1", "xfs_growfs /"},
       "grow file system: exit status 1: xfs_growfs: bad", false, false},
  };
  for (auto& c : cases) {
    auto runner = tools({{"findmnt", c.findmnt}, {"growpart", c.growpart}, {"xfs_growfs", c.resize}, {"resize2fs", c.resize}});
    Result out;
    const auto grew = Grow(task::Context(), runner, out);
    EXPECT_EQ(grew ? std::string() : grew.error().text(), c.error) << c.name;
    EXPECT_EQ(runner.calls(), c.calls) << c.name;
    EXPECT_EQ(out.Grown, c.grown) << c.name;
    EXPECT_EQ(out.Resized, c.resized) << c.name;
  }
  auto failing = tools({{"findmnt", provision::exitError(1, "")}});
  Result out;
  EXPECT_EQ(Grow(task::Context(), failing, out).error().text(), "findmnt: exit status 1: ");
}

TEST(IsNoChange, LooksAtTheOutputAndTheExitErrorsOutput) {
  EXPECT_TRUE(isNoChange(std::nullopt, "  NOCHANGE: nothing"));
  EXPECT_TRUE(isNoChange(provision::exitError(1, "\nNOCHANGE: partition 1"), ""));
  EXPECT_FALSE(isNoChange(result::Error("NOCHANGE in the text only"), ""));
  EXPECT_FALSE(isNoChange(std::nullopt, "CHANGED"));
}

}  // namespace
}  // namespace nimbar::guest::disk

#include "platform/host/host_memory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nimbar::platform {
namespace {

namespace fs = std::filesystem;

class HostMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("host-memory-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "proc/self");
    fs::create_directories(root_ / "cgroup/user.slice/app");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& relative, const std::string& text) { std::ofstream(root_ / relative) << text; }
  LiveHostMemory live() const { return LiveHostMemory((root_ / "proc").string(), (root_ / "cgroup").string()); }

  fs::path root_;
};

TEST(HostMemoryParse, ReadsNumbersAndRefusesTheRest) {
  EXPECT_EQ(LiveHostMemory::parseMemoryMax("1073741824\n"), 1073741824u);
  EXPECT_EQ(LiveHostMemory::parseMemoryMax("0"), 0u);
  EXPECT_EQ(LiveHostMemory::parseMemoryMax("18446744073709551615"), UINT64_MAX);
  for (const auto text : {"max\n", "", "\n", "18446744073709551616", "-1", "12 34", "1e9"})
    EXPECT_EQ(LiveHostMemory::parseMemoryMax(text), std::nullopt) << text;
}

TEST_F(HostMemoryTest, CapsByTheCgroupLimitWhenItIsANumber) {
  const auto uncapped = LiveHostMemory("/nonexistent-proc", "/nonexistent").physicalMemory();
  EXPECT_EQ(uncapped, static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));

  write("proc/self/cgroup", "12:memory:/old\n0::/user.slice/app\n");
  write("cgroup/user.slice/app/memory.max", "1048576\n");
  EXPECT_EQ(live().cgroupLimit(), 1048576u);
  EXPECT_EQ(live().physicalMemory(), std::min<std::uint64_t>(uncapped, 1048576));

  write("cgroup/user.slice/app/memory.max", "max\n");
  EXPECT_EQ(live().cgroupLimit(), std::nullopt);
  EXPECT_EQ(live().physicalMemory(), uncapped);

  write("proc/self/cgroup", "0::/\n");
  write("cgroup/memory.max", "2097152\n");
  EXPECT_EQ(live().cgroupLimit(), 2097152u);

  write("proc/self/cgroup", "0::/../../etc\n");  // a path out of the tree is never followed
  EXPECT_EQ(live().cgroupLimit(), std::nullopt);
  write("proc/self/cgroup", "1:name=systemd:/x\n");  // no unified hierarchy
  EXPECT_EQ(live().cgroupLimit(), std::nullopt);
}

TEST(HostMemoryFake, ReturnsItsFigure) { EXPECT_EQ(FakeHostMemory(17179869184u).physicalMemory(), 17179869184u); }

}  // namespace
}  // namespace nimbar::platform

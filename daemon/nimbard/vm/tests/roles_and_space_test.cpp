#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <set>
#include <string>

#include "daemon/nimbard/vm/free_space.h"
#include "daemon/nimbard/vm/linux_vm_role.h"
#include "daemon/nimbard/vm/mac_address.h"
#include "kit/foundation/testing.h"

namespace nimbar::daemon {
namespace {

using nimbar::testing::errorOf;

TEST(LinuxVMRole, FactsPerRole) {
  struct Row {
    LinuxVMRole role;
    const char* raw;
    const char* display;
    bool build, share;
  };
  const Row rows[] = {{LinuxVMRole::run, "run", "VM", false, true},
                      {LinuxVMRole::goldenBuild, "goldenBuild", "image build VM", true, false},
                      {LinuxVMRole::baseBuild, "baseBuild", "base image build VM", true, false},
                      {LinuxVMRole::imageSession, "imageSession", "image session VM", true, true}};
  ASSERT_EQ(std::size(rows), allLinuxVMRoles.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(allLinuxVMRoles[i], r.role);
    EXPECT_EQ(rawValue(r.role), r.raw);
    EXPECT_EQ(linuxVMRole(r.raw), r.role);
    EXPECT_EQ(displayName(r.role), r.display);
    EXPECT_EQ(isBuild(r.role), r.build);
    EXPECT_EQ(mayShare(r.role), r.share);
  }
  for (const char* raw : {"Run", "golden-build", "", "run "}) EXPECT_FALSE(linuxVMRole(raw)) << raw;
}

TEST(MacAddress, RandomAddressesAreFreshLocallyAdministeredAndUnicast) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto mac = MacAddress::randomLocallyAdministered();
    EXPECT_TRUE(mac.isLocallyAdministered());
    EXPECT_TRUE(mac.isUnicast());
    EXPECT_EQ(MacAddress::parse(mac.string()), mac);
    seen.insert(mac.string());
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(MacAddress, ParsesOnlyTheColonForm) {
  const auto mac = MacAddress::parse("03:AB:cd:00:ff:10");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->string(), "03:ab:cd:00:ff:10");
  EXPECT_FALSE(mac->isUnicast());
  EXPECT_TRUE(mac->isLocallyAdministered());
  EXPECT_FALSE(MacAddress::parse("00:11:22:33:44:55")->isLocallyAdministered());
  for (const char* bad : {"", "00:11:22:33:44", "00-11-22-33-44-55", "00:11:22:33:44:5g", "00:11:22:33:44:55:"})
    EXPECT_FALSE(MacAddress::parse(bad)) << bad;
}

TEST(FreeSpace, DescribesInGibibytesWithOneDecimalWhateverTheLocale) {
  EXPECT_EQ(FreeSpace::describe(0), "0.0 GB");
  EXPECT_EQ(FreeSpace::describe(5368709120), "5.0 GB");
  EXPECT_EQ(FreeSpace::describe(13958643712), "13.0 GB");
  EXPECT_EQ(FreeSpace::describe(1610612736), "1.5 GB");
  EXPECT_EQ(FreeSpace::describe(3435973837), "3.2 GB");
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) {
    EXPECT_EQ(FreeSpace::describe(1610612736), "1.5 GB");
    std::setlocale(LC_NUMERIC, "C");
  }
}

TEST(FreeSpace, ChecksAtTheirBoundaries) {
  EXPECT_FALSE(FreeSpace::shouldPause(2147483648));
  EXPECT_TRUE(FreeSpace::shouldPause(2147483647));
  EXPECT_NO_THROW(FreeSpace::checkBuild(13958643712));
  EXPECT_NO_THROW(FreeSpace::checkRun(5368709120));
  const auto build = errorOf([] { FreeSpace::checkBuild(13958643711); });
  EXPECT_EQ(build.code(), NimbarError::Code::capacity);
  EXPECT_EQ(build.message(),
            "A build needs at least 13.0 GB free, and only 13.0 GB is free. To free space, delete image versions you "
            "no longer use, VMs kept for inspection, or files outside Nimbar.");
  EXPECT_EQ(errorOf([] { FreeSpace::checkRun(0); }).message(),
            "A run needs at least 5.0 GB free, and only 0.0 GB is free. To free space, delete image versions you no "
            "longer use, VMs kept for inspection, or files outside Nimbar.");
  EXPECT_EQ(FreeSpace::pauseMessage(1610612736),
            "Running VMs are paused because only 1.5 GB is free. To free space, delete image versions you no longer "
            "use, VMs kept for inspection, or files outside Nimbar.");
}

TEST(FreeSpace, MeasuresTheFileSystemOrNamesWhatItCouldNotRead) {
  EXPECT_GT(FreeSpace::freeBytes(std::filesystem::temp_directory_path()), 0u);
  const auto e = errorOf([] { FreeSpace::freeBytes("/nonexistent-nimbar/missing-folder"); });
  EXPECT_EQ(e.code(), NimbarError::Code::internal);
  EXPECT_EQ(e.message(), "Could not read the free space of missing-folder: No such file or directory.");
}

}  // namespace
}  // namespace nimbar::daemon

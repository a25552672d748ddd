#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/host/name_case.h"

namespace nimbar::platform {
namespace {

TEST(NameCase, OrdinaryFoldersAndFailuresAreCaseSensitive) {
  std::string folder = ::testing::TempDir() + "namecase-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  // A temporary folder on the build machine has no case-folding flag and is not vfat/exfat/NTFS.
  EXPECT_FALSE(LiveNameCase().namesIgnoreCase(folder));
  EXPECT_FALSE(LiveNameCase().namesIgnoreCase(folder + "/missing"));
  EXPECT_TRUE(FakeNameCase(true).namesIgnoreCase("/anything"));
  EXPECT_FALSE(FakeNameCase(false).namesIgnoreCase("/anything"));
  ::rmdir(folder.c_str());
}

}  // namespace
}  // namespace nimbar::platform

#include "kit/config/config_kind.h"

#include <gtest/gtest.h>

namespace nimbar::test {
namespace {

TEST(ConfigKind, RawTextsAreExactAndCasesKeepDeclarationOrder) {
  using enum ConfigKind;
  EXPECT_EQ(enumCases<ConfigKind>(), (std::array{agent, baseImage, global, project}));
  EXPECT_EQ(enumFrom<ConfigKind>("Agent"), agent);
  EXPECT_EQ(enumFrom<ConfigKind>("BaseImage"), baseImage);
  EXPECT_EQ(enumFrom<ConfigKind>("Project"), project);
  for (const char* text : {"agent", "Base Image", "Global ", "", "GLOBAL"})
    EXPECT_EQ(enumFrom<ConfigKind>(text), std::nullopt) << text;
  for (const auto kind : enumCases<ConfigKind>())
    EXPECT_EQ(decodeJSON<ConfigKind>(encodeJSON(kind)), kind);
  EXPECT_EQ(encodeJSON(baseImage), "\"BaseImage\"");
}

}  // namespace
}  // namespace nimbar::test

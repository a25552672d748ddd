#include "kit/foundation/testing.h"
#include "kit/vocab/custom_image_tag.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::test {
namespace {

using nimbar::testing::errorOf;

TEST(CustomImageTag, RuleTable) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"a", true},
      {"7", true},
      {"", false},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {".a", false},
      {"_a", false},
      {"-a", false},
      {"a.", true},
      {"a_", true},
      {"a-", true},
      {"v1.2-rc_3", true},
      {"a..b", false},
      {"a.b.c", true},
      {"ab..", false},
      {"Abc", false},
      {"a b", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CustomImageTag::isValid(c.text), c.valid) << c.text;
    EXPECT_EQ(CustomImageTag::make(c.text).has_value(), c.valid) << c.text;
  }
}

TEST(CustomImageTag, ParseAndDecodeFailWithTheConfigInvalidRule) {
  const auto expected = NimbarError(NimbarError::Code::configInvalid, std::string(CustomImageTag::ruleMessage));
  EXPECT_EQ(errorOf([] { CustomImageTag::parse("Bad"); }), expected);
  EXPECT_EQ(errorOf([] { decodeJSON<CustomImageTag>("\"Bad\""); }), expected);
  EXPECT_THROW(decodeJSON<CustomImageTag>("7"), codec::DecodeError);
  EXPECT_EQ(decodeJSON<CustomImageTag>("\"stable\"").rawValue(), "stable");
  EXPECT_EQ(encodeJSON(CustomImageTag::parse("x.1")), "\"x.1\"");
}

TEST(CustomImageTag, OrdersByBytesAndHashesByText) {
  EXPECT_LT(CustomImageTag::parse("a-b"), CustomImageTag::parse("a.b"));
  EXPECT_LT(CustomImageTag::parse("ab"), CustomImageTag::parse("b"));
  std::unordered_set<CustomImageTag> set{CustomImageTag::parse("x"), CustomImageTag::parse("x")};
  EXPECT_EQ(set.size(), 1u);
}

TEST(CustomImageChoice, RawTextTable) {
  const struct {
    std::string text;
    std::optional<CustomImageChoice> choice;
  } cases[] = {
      {"newest", CustomImageChoice::newest()},
      {"none", CustomImageChoice::none()},
      {"tag:stable", CustomImageChoice::tagged(CustomImageTag::parse("stable"))},
      {"Newest", std::nullopt},
      {" none", std::nullopt},
      {"none ", std::nullopt},
      {"tag:", std::nullopt},
      {"tag:Bad", std::nullopt},
      {"TAG:x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CustomImageChoice::fromRawValue(c.text), c.choice) << c.text;
    if (c.choice) {
      EXPECT_EQ(c.choice->rawValue(), c.text);
      EXPECT_EQ(encodeJSON(*c.choice), "\"" + c.text + "\"");
      EXPECT_EQ(decodeJSON<CustomImageChoice>("\"" + c.text + "\""), *c.choice);
    } else {
      // A bad tag inside a choice fails with the choice message, not the tag rule.
      EXPECT_EQ(errorOf([&] { decodeJSON<CustomImageChoice>("\"" + c.text + "\""); }),
                NimbarError(NimbarError::Code::invalidState, std::string(CustomImageChoice::invalidMessage)))
          << c.text;
    }
  }
  EXPECT_THROW(decodeJSON<CustomImageChoice>("null"), codec::DecodeError);
  EXPECT_NE(std::hash<CustomImageChoice>{}(CustomImageChoice::newest()),
            std::hash<CustomImageChoice>{}(CustomImageChoice::none()));
}

}  // namespace
}  // namespace nimbar::test

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/vocab/persist_entry.h"
#include "kit/vocab/quoted_text.h"

namespace nimbar {
namespace {

std::string refusalOf(const std::vector<std::string>& entries) {
  try {
    PersistEntry::check(entries);
  } catch (const PersistEntry::Refusal& r) {
    return r.description();
  }
  return "accepted";
}

TEST(PersistEntry, CheckRefusesTheFirstBrokenRule) {
  const std::string letters512(512, 'x');
  struct Case {
    std::vector<std::string> entries;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "accepted"},
      {std::vector<std::string>(9, "~/("), "\"persist\" has 9 entries; at most 8 are allowed"},
      {{"~/"}, "the \"persist\" entry \"~/\" names no path after ~/"},
      {{"~"}, "the \"persist\" entry \"~\" does not start with ~/"},
      {{".cache"}, "the \"persist\" entry \".cache\" does not start with ~/"},
      {{"~/" + letters512}, "accepted"},
      {{"~/" + letters512 + "x"}, "the \"persist\" entry \"~/" + std::string(62, 'x') + "\"... is 513 bytes after ~/; at most 512 are allowed"},
      {{"~/a//b"}, "the \"persist\" entry \"~/a//b\" has an empty, . or .. part or holds a control character"},
      {{"~/a/"}, "the \"persist\" entry \"~/a/\" has an empty, . or .. part or holds a control character"},
      {{"~//a"}, "the \"persist\" entry \"~//a\" has an empty, . or .. part or holds a control character"},
      {{"~/./a"}, "the \"persist\" entry \"~/./a\" has an empty, . or .. part or holds a control character"},
      {{"~/a/.."}, "the \"persist\" entry \"~/a/..\" has an empty, . or .. part or holds a control character"},
      {{"~/a\tb"}, "the \"persist\" entry \"~/a\\tb\" has an empty, . or .. part or holds a control character"},
      {{"~/a\xC2\x85"}, "the \"persist\" entry \"~/a\\u0085\" has an empty, . or .. part or holds a control character"},
      {{"~/.cache", "~/.cache"}, "the \"persist\" entry \"~/.cache\" is listed twice"},
      {{"~/.cache", "~/.cache/x"}, "the \"persist\" entry \"~/.cache/x\" and the entry \"~/.cache\" lie one below the other"},
      {{"~/.cache/x", "~/.cache"}, "the \"persist\" entry \"~/.cache\" and the entry \"~/.cache/x\" lie one below the other"},
      {{"~/.tool", "~/.toolbox"}, "accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalOf(c.entries), c.want) << c.want;
}

TEST(PersistEntry, CheckReturnsRelativeBytesInOrder) {
  const std::vector<std::string> entries = {"~/.claude", "~/.config/café"};
  EXPECT_EQ(PersistEntry::check(entries), (std::vector<std::string>{".claude", ".config/café"}));
}

TEST(PersistEntry, RefusalKeepsEntryAndReason) {
  const PersistEntry::Refusal whole(std::nullopt, "has 9 entries; at most 8 are allowed");
  EXPECT_FALSE(whole.entry());
  EXPECT_EQ(whole, PersistEntry::Refusal(std::nullopt, "has 9 entries; at most 8 are allowed"));
  EXPECT_NE(whole, PersistEntry::Refusal(std::string("~/a"), "has 9 entries; at most 8 are allowed"));
}

TEST(PersistEntry, RelativeAndIsAtOrBelow) {
  EXPECT_EQ(PersistEntry::relative("~/a"), "a");
  EXPECT_FALSE(PersistEntry::relative("~/a/../b"));
  EXPECT_FALSE(PersistEntry::relative("/etc"));
  EXPECT_FALSE(PersistEntry::relative("~/"));
  EXPECT_EQ(PersistEntry::relative("~/" + std::string(600, 'a')), std::string(600, 'a'));  // no byte limit here
  EXPECT_TRUE(PersistEntry::isAtOrBelow(".tool/x", ".tool"));
  EXPECT_TRUE(PersistEntry::isAtOrBelow(".tool", ".tool"));
  EXPECT_FALSE(PersistEntry::isAtOrBelow(".toolbox", ".tool"));
  EXPECT_FALSE(PersistEntry::isAtOrBelow(".tool", ".tool/x"));
}

TEST(QuotedText, CutsAtSixtyFourScalarsAndEscapes) {
  EXPECT_EQ(quotedText("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quotedText(std::string(64, 'e')), "\"" + std::string(64, 'e') + "\"");
  std::string accents;
  for (int i = 0; i < 65; ++i) accents += "é";
  std::string first64;
  for (int i = 0; i < 64; ++i) first64 += "é";
  EXPECT_EQ(quotedText(accents), "\"" + first64 + "\"...");
  EXPECT_EQ(quotedText("a\xFF"), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(quotedText(std::string("\x01", 1)), R"("\u0001")");
}

}  // namespace
}  // namespace nimbar

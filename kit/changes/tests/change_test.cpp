#include "kit/changes/change.h"

#include <gtest/gtest.h>

#include "kit/changes/change_path_display.h"
#include "kit/activity/tests/decode_support.h"

namespace nimbar::test {
namespace {

constexpr std::string_view kMinimal = R"({"changesetId":"cs","path":"a/b","kind":"added","flags":[],"decision":"pending"})";

std::string withMember(std::string_view member) {
  std::string s(kMinimal);
  s.insert(s.size() - 1, std::string(",") + std::string(member));
  return s;
}

TEST(Change, DecodeFailures) {
  struct Case {
    std::string text;
    std::string fault;
  };
  const Case cases[] = {
      {R"({"changesetId":"cs","path":"a","kind":"added","decision":"pending"})",
       "keyNotFound | No value associated with key \"flags\"."},
      {R"({"changesetId":"cs","path":"a","kind":"modeChanged","flags":[],"decision":"pending"})",
       "dataCorrupted | kind: Cannot initialize ChangeKind from invalid String value modeChanged"},
      {withMember(R"("flags":["large","Large"])"),
       "dataCorrupted | flags/1: Cannot initialize ChangeFlag from invalid String value Large"},
      {R"({"changesetId":"cs","path":"a","kind":"added","flags":[],"decision":"Pending"})",
       "dataCorrupted | decision: Cannot initialize ChangeDecision from invalid String value Pending"},
      {withMember(R"("mode":"420")"), "typeMismatch | mode: Expected to decode Int64 but found a string instead."},
      {withMember(R"("mode":4.5)"), "dataCorrupted | mode: Parsed JSON number <4.5> does not fit in Int64."},
      {R"({"changesetId":null,"path":"a","kind":"added","flags":[],"decision":"pending"})",
       "valueNotFound | changesetId: Expected String value but found null instead."},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeFault<Change>(c.text), c.fault) << c.text;
}

TEST(Change, ReadsOptionalsAndFlagSets) {
  const auto plain = decodeJSON<Change>(withMember(R"("oldPath":null,"reason":null,"baseHash":null,"agentHash":null,"mode":null)"));
  EXPECT_EQ(plain, decodeJSON<Change>(kMinimal));
  EXPECT_FALSE(plain.oldPath || plain.reason || plain.baseHash || plain.agentHash || plain.mode);
  EXPECT_EQ(writtenKeys(plain), (std::vector<std::string>{"changesetId", "decision", "flags", "kind", "path"}));

  const auto flagged = decodeJSON<Change>(
      R"({"changesetId":"cs","path":"a","kind":"added","flags":["large","large","protected"],"decision":"pending"})");
  EXPECT_EQ(flagged.flags, (ChangeFlags{ChangeFlag::large, ChangeFlag::protected_}));
}

TEST(Change, FlagsSortByRawTextAndCompareAsSets) {
  const ChangeFlags three{ChangeFlag::symlink, ChangeFlag::special, ChangeFlag::binary};
  EXPECT_EQ(std::vector<ChangeFlag>(three.begin(), three.end()),
            (std::vector<ChangeFlag>{ChangeFlag::binary, ChangeFlag::special, ChangeFlag::symlink}));
  const auto cases = enumCases<ChangeFlag>();
  const ChangeFlags all(cases.begin(), cases.end());
  std::vector<std::string_view> texts;
  for (auto f : all) texts.push_back(enumText(f));
  EXPECT_EQ(texts, (std::vector<std::string_view>{"binary", "executableAdded", "hiddenChars", "ignored", "large",
                                                  "notAppliable", "protected", "special", "symlink"}));
  Change a, b;
  a.flags = {ChangeFlag::symlink, ChangeFlag::notAppliable};
  b.flags = {ChangeFlag::notAppliable, ChangeFlag::symlink};
  EXPECT_EQ(a, b);
  EXPECT_EQ(toJSON(a)["flags"], toJSON(b)["flags"]);
  EXPECT_EQ(toJSON(a)["flags"].dump(), R"(["notAppliable","symlink"])");
}

TEST(Change, RoundTripsEveryField) {
  Change c{"live-run", "src/x.c", ChangeKind::renamed, {ChangeFlag::large, ChangeFlag::ignored}, "old/x.c", "why",
           std::string(64, 'a'), std::string(64, 'b'), 0644, ChangeDecision::held};
  expectRoundTrip(c);
  EXPECT_EQ(toJSON(c)["mode"], 420);
  EXPECT_EQ(toJSON(c)["kind"], "renamed");
  c.kind = ChangeKind::typeChanged;
  EXPECT_EQ(toJSON(c)["kind"], "type-changed");
}

TEST(Change, StoredPathFormKeepsNonUTF8Bytes) {
  const std::string raw = "dir/caf\xe9.txt";
  const auto stored = storedPath(raw);
  EXPECT_EQ(stored, "/base64:" + base64Encode(raw));
  EXPECT_EQ(pathBytes(stored), raw);
  EXPECT_EQ(storedPath("dir/caf\xc3\xa9.txt"), "dir/caf\xc3\xa9.txt");
  EXPECT_EQ(pathBytes("a/b"), "a/b");
  EXPECT_EQ(pathBytes("/base64:not base64"), std::nullopt);
}

TEST(ChangePathDisplay, EscapesHiddenScalarsAndDoublesBackslashes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"a\tb", "a\\u{9}b"},
      {"\x1b", "\\u{1B}"},
      {"\x1f \x7f", "\\u{1F} \\u{7F}"},
      {"\xc2\x80\xc2\x9f", "\\u{80}\\u{9F}"},
      {"a\xe2\x80\x8d" "b", "a\\u{200D}b"},
      {"\xef\xbb\xbf", "\\u{FEFF}"},
      {"\xd8\x9c\xe2\x80\xaa\xe2\x81\xa0\xe2\x81\xa9", "\\u{61C}\\u{202A}\\u{2060}\\u{2069}"},
      {"a\\b", "a\\\\b"},
      {"\\u{41}", "\\\\u{41}"},
      {"\xc2\xa0\xc2\xad\xe2\x80\xa8\xe2\x80\xa9" "e\xcc\x81", "\xc2\xa0\xc2\xad\xe2\x80\xa8\xe2\x80\xa9" "e\xcc\x81"},
      {"\xff", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChangePathDisplay::display(c.in), c.out) << c.in;
  EXPECT_FALSE(ChangePathDisplay::isHidden(U' '));
  EXPECT_TRUE(ChangePathDisplay::isHidden(U'\u200B'));
  EXPECT_FALSE(ChangePathDisplay::isHidden(U'\u2028'));
}

}  // namespace
}  // namespace nimbar::test

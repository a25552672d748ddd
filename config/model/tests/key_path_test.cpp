#include "config/model/key_path.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "kit/unicode/unicode.h"

namespace nimbar::config {
namespace {

using C = KeyPath::Component;

const std::string kCombiningAcute = "\xCC\x81";
const std::string kEAcuteDecomposed = "e" + kCombiningAcute;
const std::string kEAcute = "\xC3\xA9";

TEST(KeyPath, ParsesTheTextForms) {
  const struct {
    std::string text;
    std::vector<C> components;
  } cases[] = {
      {"", {}},
      {"a.b", {C::key("a"), C::key("b")}},
      {"a[0].b", {C::key("a"), C::index(0), C::key("b")}},
      {"[0]", {C::index(0)}},
      {"[0][1]", {C::index(0), C::index(1)}},
      {R"([""])", {C::key("")}},
      {R"(["a.b"].c)", {C::key("a.b"), C::key("c")}},
      {"a b.c", {C::key("a b"), C::key("c")}},
      {R"(["q\"b\\"])", {C::key("q\"b\\")}},
      {"[\"t\tab\"]", {C::key("t\tab")}},
      {"a[9223372036854775807]", {C::key("a"), C::index(9223372036854775807)}},
      {"0", {C::key("0")}},
      {kEAcuteDecomposed + ".x", {C::key(kEAcute), C::key("x")}},
  };
  for (const auto& c : cases) {
    const auto path = KeyPath::parse(c.text);
    EXPECT_EQ(path, KeyPath(c.components)) << c.text;
  }
  EXPECT_TRUE(KeyPath::parse("").isRoot());
  EXPECT_EQ(KeyPath().parent(), KeyPath());
  EXPECT_EQ(KeyPath::parse("a[0].b").parent(), KeyPath::parse("a[0]"));
}

TEST(KeyPath, RefusesMalformedTextAtTheCharacterItWasFound) {
  const struct {
    std::string text;
    std::string message;
    std::int64_t offset;
  } cases[] = {
      {".a", "empty key", 0},
      {"a..b", "empty key", 2},
      {"a.", "path ends with `.`", 2},
      {"[0].", "path ends with `.`", 4},
      {"a.[0]", "expected a key after `.`", 2},
      {"[0]a", "expected `.` or `[` after `]`", 3},
      {"a[", "unclosed `[`", 2},
      {"a[1", "unclosed `[`", 3},
      {"a[]", "index must be a whole number without leading zeros", 2},
      {"a[01]", "index must be a whole number without leading zeros", 2},
      {"a[00]", "index must be a whole number without leading zeros", 2},
      {"a[-1]", "index must be a whole number without leading zeros", 2},
      {"a[ 1]", "index must be a whole number without leading zeros", 2},
      {"a[9223372036854775808]", "index must be a whole number without leading zeros", 2},
      {"a[99999999999999999999999]", "index must be a whole number without leading zeros", 2},
      {R"(["a)", "unclosed quoted key", 3},
      {R"(["a")", "expected `]` after quoted key", 4},
      {R"(["a"x)", "expected `]` after quoted key", 4},
      {R"(["a\n"])", "bad escape in quoted key", 3},
      {R"(["a\)", "bad escape in quoted key", 3},
      {"a]b", "`]` needs the quoted form [\"...\"]", 1},
      {"a\"b", "`\"` needs the quoted form [\"...\"]", 1},
      {"a\\b", "`\\` needs the quoted form [\"...\"]", 1},
      {"ab\tc", "`\t` needs the quoted form [\"...\"]", 2},
      {"a\x7f", "`\x7f` needs the quoted form [\"...\"]", 1},
      // Positions count user-perceived characters: an accent joins its letter, CR LF is one.
      {kEAcuteDecomposed + "..x", "empty key", 2},
      {kEAcuteDecomposed + kEAcuteDecomposed + ".[0]", "expected a key after `.`", 3},
      {"a\r\nb]", "`\r\n` needs the quoted form [\"...\"]", 1},
      {"[\"\r\n", "unclosed quoted key", 3},
      {"\xC3\xA9\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD.", "path ends with `.`", 3},  // e-acute, thumbs up + tone
  };
  for (const auto& c : cases) {
    KeyPath::ParseError error("", -1);
    EXPECT_FALSE(KeyPath::tryParse(c.text, &error)) << c.text;
    EXPECT_EQ(error.message(), c.message) << c.text;
    EXPECT_EQ(error.offset(), c.offset) << c.text;
    EXPECT_LE(error.offset(), static_cast<std::int64_t>(unicode::graphemeCount(c.text))) << c.text;
  }
  try {
    KeyPath::parse("a..b");
    ADD_FAILURE();
  } catch (const KeyPath::ParseError& e) {
    EXPECT_STREQ(e.what(), "empty key (at character 2)");
    EXPECT_EQ(e, KeyPath::ParseError("empty key", 2));
  }
}

TEST(KeyPath, PrintsEachStepInItsOwnForm) {
  EXPECT_EQ(KeyPath({C::key("a"), C::index(0), C::key("b")}).description(), "a[0].b");
  EXPECT_EQ(KeyPath({C::index(0), C::key("b")}).description(), "[0].b");
  EXPECT_EQ(KeyPath::keys({"x.y", "z"}).description(), R"(["x.y"].z)");
  EXPECT_EQ(KeyPath::keys({"a", "x.y"}).description(), R"(a["x.y"])");
  EXPECT_EQ(KeyPath::keys({""}).description(), R"([""])");
  EXPECT_EQ(KeyPath::keys({"q\"b\\"}).description(), R"(["q\"b\\"])");
  EXPECT_EQ(KeyPath().description(), "");
  EXPECT_EQ(KeyPath::keys({"0"}).description(), "0");
  EXPECT_EQ(KeyPath({C::index(0)}).description(), "[0]");
}

TEST(KeyPath, KeyZeroAndIndexZeroDifferAndEquivalentKeysAgree) {
  const KeyPath key = KeyPath::keys({"0"});
  const KeyPath index({C::index(0)});
  EXPECT_NE(key, index);
  EXPECT_NE(key.hash(), index.hash());
  std::unordered_set<KeyPath> set{key, index};
  EXPECT_EQ(set.size(), 2u);

  const KeyPath composed = KeyPath::keys({"caf" + kEAcute});
  const KeyPath decomposed = KeyPath::keys({"caf" + kEAcuteDecomposed});
  EXPECT_EQ(composed, decomposed);
  EXPECT_EQ(composed.hash(), decomposed.hash());
  EXPECT_TRUE(set.insert(composed).second);
  EXPECT_FALSE(set.insert(decomposed).second);
  EXPECT_NE(KeyPath::keys({"Caf" + kEAcute}), composed);
}

// A key whose first or last character would join the punctuation written around it (a leading
// combining mark joins the full stop or quote before it) cannot come back from the text form.
bool printsApart(const std::string& key) {
  for (const std::string before : {".", "\"", "]"}) {
    if (unicode::graphemeCount(before + key) != 1 + unicode::graphemeCount(key)) return false;
  }
  for (const std::string after : {".", "\"", "["}) {
    if (unicode::graphemeCount(key + after) != 1 + unicode::graphemeCount(key)) return false;
  }
  return true;
}

TEST(KeyPath, PrintedPathsParseBack) {
  const std::vector<std::string> pieces = {"a", "b c", ".", "[", "]", "\"", "\\", "\t", "\r\n", "0", "",
                                           kEAcute, kEAcuteDecomposed, "\xF0\x9F\x91\x8D", "*", "-", "\x7f",
                                           "\"\xD6\xB2", "\\\xCC\x81", "\xB2"};
  std::mt19937 random(19);
  int checked = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<C> components;
    const auto steps = random() % 5;
    for (unsigned s = 0; s < steps; ++s) {
      if (random() % 4 == 0) {
        components.push_back(C::index(static_cast<std::int64_t>(random() % 1000)));
        continue;
      }
      std::string key;
      const auto parts = random() % 4;
      for (unsigned p = 0; p < parts; ++p) key += pieces[random() % pieces.size()];
      components.push_back(C::key(key));
    }
    const KeyPath path(components);
    bool apart = true;
    for (const auto& c : components) apart = apart && (c.isIndex() || printsApart(c.keyText()));
    if (!apart) continue;
    ++checked;
    KeyPath::ParseError error("", 0);
    const auto back = KeyPath::tryParse(path.description(), &error);
    ASSERT_TRUE(back) << path.description() << ": " << error.description();
    EXPECT_EQ(*back, path) << path.description();
  }
  EXPECT_GT(checked, 1000);
  // The one exception: a bare key that begins with a combining mark joins the full stop before it.
  const KeyPath joined = KeyPath::keys({"a", kCombiningAcute + "b"});
  EXPECT_NE(KeyPath::tryParse(joined.description()), std::optional<KeyPath>(joined));
}

// A quote or backslash that carries a combining mark is one character with it: an ordinary
// character to the parser, so the text form neither escapes it nor needs the quoted form for it.
TEST(KeyPath, PunctuationCarryingAMarkIsAnOrdinaryCharacter) {
  const std::string key = "\xB2\"\xD6\xB2";
  const auto path = KeyPath::parse(key);
  EXPECT_EQ(path, KeyPath::keys({key}));
  EXPECT_EQ(path.description(), key);
  const auto quoted = KeyPath::keys({"x." + key});
  EXPECT_EQ(quoted.description(), "[\"x." + key + "\"]");
  EXPECT_EQ(KeyPath::parse(quoted.description()), quoted);
}

TEST(KeyPath, AppendingLeavesTheOriginalAlone) {
  const KeyPath base = KeyPath::keys({"run"});
  const KeyPath longer = base.appendingKey("network").appendingIndex(2);
  EXPECT_EQ(base.description(), "run");
  EXPECT_EQ(longer.description(), "run.network[2]");
  EXPECT_TRUE(longer.hasIndex());
  EXPECT_FALSE(base.hasIndex());
}

TEST(KeyPathDeathTest, NegativeIndexStopsTheProcess) {
  EXPECT_DEATH(C::index(-1), "negative index in KeyPath");
  EXPECT_DEATH(KeyPath().appendingIndex(-3), "negative index in KeyPath");
}

}  // namespace
}  // namespace nimbar::config

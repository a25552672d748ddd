#include "kit/unicode/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kit/unicode/utf8.h"

namespace nimbar::unicode {
namespace {

const std::string kPrecomposed = "caf\xC3\xA9";      // café, é = U+00E9
const std::string kDecomposed = "cafe\xCC\x81";      // e + U+0301
const std::string kFamily =                           // man ZWJ woman ZWJ girl
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
const std::string kFlagDE = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // regional indicators D E
const std::string kHangulJamo = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";  // L V T = 각

TEST(Normalisation, ComposesAndDecomposes) {
  EXPECT_EQ(toNFC(kDecomposed), kPrecomposed);
  EXPECT_EQ(toNFD(kPrecomposed), kDecomposed);
  EXPECT_EQ(toNFC(kHangulJamo), "\xEA\xB0\x81");
  EXPECT_EQ(toNFC(""), "");
  // Canonical reordering of combining marks: dot below (ccc 220) goes before acute (ccc 230).
  EXPECT_EQ(toNFD("a\xCC\x81\xCC\xA3"), "a\xCC\xA3\xCC\x81");
  // Compatibility forms are untouched by canonical normalisation.
  EXPECT_EQ(toNFC("\xEF\xAC\x81"), "\xEF\xAC\x81");  // ligature fi
}

TEST(Normalisation, InvalidUTF8HasNoNormalForm) {
  for (const std::string_view bad : {"\xC3", "e\xCC", "\xED\xA0\x80", "ok\xFF", "\xC0\x80"}) {
    EXPECT_FALSE(toNFC(bad)) << bad;
    EXPECT_FALSE(toNFD(bad)) << bad;
  }
}

TEST(CanonicalEquivalence, ComparesNormalForms) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {kPrecomposed, kDecomposed, true},
      {"a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81", true},  // marks in either order
      {"\xE2\x84\xAB", "\xC3\x85", true},                // Angstrom sign equals A-ring
      {"Caf\xC3\xA9", kPrecomposed, false},               // case matters
      {"\xEF\xAC\x81", "fi", false},                      // compatibility is not canonical
      {"", "", true},
      {"abc", "abcd", false},
      {"\xFF", "\xFF", true},                             // invalid: identical bytes only
      {"\xFF", "\xFE", false},
      {"e\xCC\x81\xFF", "\xC3\xA9\xFF", false},           // no normalising around invalid bytes
      {"a\xCD\xBE", "a;", true},                          // Greek question mark decomposes to ASCII
      {"ab", "ba", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(canonicallyEqual(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    if (c.equal) {
      EXPECT_EQ(canonicalHash(c.a), canonicalHash(c.b)) << c.a << " vs " << c.b;
    }
  }
}

TEST(Graphemes, SegmentsExtendedClusters) {
  struct Case {
    std::string text;
    std::vector<std::string> clusters;
  };
  const Case cases[] = {
      {"", {}},
      {"abc", {"a", "b", "c"}},
      {kDecomposed, {"c", "a", "f", "e\xCC\x81"}},
      {"\r\n\n", {"\r\n", "\n"}},
      {kFamily + "x", {kFamily, "x"}},
      {kFlagDE + kFlagDE, {kFlagDE, kFlagDE}},
      {kHangulJamo, {kHangulJamo}},
      {"/\xCC\x81" "a", {"/\xCC\x81", "a"}},  // a mark joins the slash before it
      // Invalid bytes are one-byte clusters and split the valid runs around them.
      {"a\xFF\xFE" "b", {"a", "\xFF", "\xFE", "b"}},
      {"e\xCC", {"e", "\xCC"}},
      {"\xCC\x81" "a", {"\xCC\x81", "a"}},  // a lone mark at the start is a cluster
  };
  for (const auto& c : cases) {
    const auto got = graphemeClusters(c.text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.clusters) << c.text;
    EXPECT_EQ(graphemeCount(c.text), c.clusters.size()) << c.text;
  }
}

TEST(Graphemes, PrefixesKeepWholeClusters) {
  const std::string text = "a" + kDecomposed + kFamily;  // clusters: a c a f é family
  EXPECT_EQ(graphemePrefix(text, 0), "");
  EXPECT_EQ(graphemePrefix(text, 5), "a" + kDecomposed);
  EXPECT_EQ(graphemePrefix(text, 4), "acaf");
  EXPECT_EQ(graphemePrefix(text, 99), text);

  struct Case {
    std::size_t maxBytes;
    std::string prefix;
  };
  const Case cases[] = {
      {0, ""},
      {4, "acaf"},
      {5, "acaf"},  // é needs 3 bytes: never split
      {7, "a" + kDecomposed},
      {text.size() - 1, "a" + kDecomposed},
      {text.size(), text},
  };
  for (const auto& c : cases) EXPECT_EQ(graphemePrefixWithinBytes(text, c.maxBytes), c.prefix) << c.maxBytes;
}

TEST(Graphemes, StopsWhenTheVisitorSaysSo) {
  std::vector<std::string_view> seen;
  forEachGrapheme("ab\xFF" "cd", [&](std::string_view c) {
    seen.push_back(c);
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (std::vector<std::string_view>{"a", "b", "\xFF"}));
}

TEST(Graphemes, WorksFromManyThreads) {
  std::vector<std::jthread> threads;
  std::vector<std::size_t> counts(8);
  for (std::size_t i = 0; i < counts.size(); ++i)
    threads.emplace_back([&counts, i] {
      for (int k = 0; k < 200; ++k) counts[i] = graphemeCount(kFamily + kDecomposed);
    });
  threads.clear();
  for (const auto n : counts) EXPECT_EQ(n, 5u);
}

TEST(GeneralCategories, ClassifiesCodePoints) {
  struct Case {
    char32_t cp;
    std::string_view code;
  };
  const Case cases[] = {
      {U'A', "Lu"},     {U'a', "Ll"},     {0x01C5, "Lt"},   {0x02B0, "Lm"},   {0x05D0, "Lo"},
      {0x0301, "Mn"},   {0x0903, "Mc"},   {0x20DD, "Me"},   {U'7', "Nd"},     {0x2160, "Nl"},
      {0x00BD, "No"},   {U'_', "Pc"},     {U'-', "Pd"},     {U'(', "Ps"},     {U')', "Pe"},
      {0x00AB, "Pi"},   {0x00BB, "Pf"},   {U'!', "Po"},     {U'+', "Sm"},     {U'$', "Sc"},
      {U'^', "Sk"},     {0x00A9, "So"},   {U' ', "Zs"},     {0x3000, "Zs"},   {0x2028, "Zl"},
      {0x2029, "Zp"},   {U'\t', "Cc"},    {0x0085, "Cc"},   {0x200B, "Cf"},   {0x202E, "Cf"},
      {0xD800, "Cs"},   {0xE000, "Co"},   {0x0378, "Cn"},   {0x110000, "Cn"}, {0xFFFFFFFF, "Cn"},
  };
  for (const auto& c : cases) {
    const auto cat = generalCategory(c.cp);
    EXPECT_EQ(categoryCode(cat), c.code) << std::hex << static_cast<std::uint32_t>(c.cp);
    EXPECT_EQ(majorClass(cat), c.code[0]);
  }
}

TEST(GeneralCategories, AnyScalarSkipsInvalidBytes) {
  const auto isFormat = [](char32_t c) { return generalCategory(c) == GeneralCategory::format; };
  EXPECT_TRUE(anyScalar("ab\xE2\x80\x8B", isFormat));
  EXPECT_TRUE(anyScalar("\xFF\xE2\x80\x8B", isFormat));
  EXPECT_FALSE(anyScalar("abc\xFF", isFormat));
  EXPECT_FALSE(anyScalar("", isFormat));
}

TEST(UTF8, DecodesAndEncodesScalars) {
  EXPECT_EQ(decodeUTF8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), std::u32string(U"a\u00E9\u20AC\U0001F600"));
  EXPECT_FALSE(decodeUTF8("a\xC3"));
  EXPECT_EQ(encodeUTF8(U"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Values that are not scalars cannot be written as UTF-8: they become U+FFFD.
  const std::u32string nonScalars{char32_t{0xD800}, char32_t{0x110000}};
  EXPECT_EQ(encodeUTF8(nonScalars), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UTF8, RefusesIllFormedSequences) {
  struct Case {
    std::string text;
    std::optional<std::size_t> firstInvalid;
  };
  const Case cases[] = {
      {"plain", std::nullopt},
      {"\xF4\x8F\xBF\xBF", std::nullopt},  // U+10FFFF
      {"\xEF\xBF\xBF", std::nullopt},      // U+FFFF is a scalar
      {"a\xC0\xAF", 1},                    // overlong
      {"ab\xE0\x80\xAF", 2},               // overlong
      {"\xED\xA0\x80", 0},                 // surrogate
      {"\xF4\x90\x80\x80", 0},             // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"x\xE2\x82", 1},                    // truncated
      {"\x80", 0},                         // lone continuation
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstInvalidUTF8(c.text), c.firstInvalid) << c.text;
    EXPECT_EQ(isValidUTF8(c.text), !c.firstInvalid) << c.text;
  }
}

TEST(UTF8, EscapesToOnePrintableLine) {
  struct Case {
    std::string_view text;
    bool quote;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", false, "caf\xC3\xA9"},
      {"a\nb\tc\r\x7F", false, "a\\nb\\tc\\x0d\\x7f"},
      {"back\\slash \"q\"", false, "back\\\\slash \"q\""},
      {"\"q\"", true, "\\\"q\\\""},
      {"x\xC3\xFF", false, "x\\xc3\\xff"},
  };
  for (const auto& c : cases) {
    std::string out = ">";
    appendEscaped(out, c.text, c.quote);
    EXPECT_EQ(out, ">" + std::string(c.escaped));
  }
}

}  // namespace
}  // namespace nimbar::unicode

namespace nimbar::unicode {
namespace {

TEST(ControlText, FindsControlsSeparatorsAndFormatCharacters) {
  const struct {
    const char* text;
    bool control;
  } cases[] = {
      {"plain text", false},
      {"tab\there", true},
      {"del\x7f", true},
      {"c1 \xc2\x85", true},          // U+0085
      {"line \xe2\x80\xa8", true},    // U+2028
      {"rlo \xe2\x80\xae", true},     // U+202E, a bidirectional override
      {"zwj \xe2\x80\x8d", false},    // joiners are part of emoji and scripts
      {"caf\xc3\xa9", false},
      {"bad \xff", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hasControl(c.text), c.control) << c.text;
}

TEST(WhiteSpace, FollowsTheProperty) {
  EXPECT_TRUE(isWhiteSpace(U' '));
  EXPECT_TRUE(isWhiteSpace(U'\t'));
  EXPECT_TRUE(isWhiteSpace(U'\u00a0'));
  EXPECT_TRUE(isWhiteSpace(U'\u2028'));
  EXPECT_FALSE(isWhiteSpace(U'a'));
  EXPECT_FALSE(isWhiteSpace(U'\u200b'));  // zero-width space is a format character
  EXPECT_FALSE(isWhiteSpace(0x110000));
}

TEST(CaseFold, FoldsWithoutLocale) {
  EXPECT_EQ(foldCase("/Users/ANN"), "/users/ann");
  EXPECT_EQ(foldCase("Stra\u00dfe"), "strasse");
  EXPECT_EQ(foldCase("\u0130"), "i\u0307");  // capital dotted I: full folding, no Turkish rule
  EXPECT_EQ(foldCase("I"), "i");
  EXPECT_EQ(foldCase("\xff/A"), "\xff/A");  // not UTF-8: unchanged
  EXPECT_EQ(foldCase(""), "");
}

}  // namespace
}  // namespace nimbar::unicode

namespace nimbar::unicode {
namespace {

TEST(LossyDecoding, ReplacesEachMaximalSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    std::string in;
    std::string out;
  };
  for (const Row& row : {Row{"plain \xC3\xA9", "plain \xC3\xA9"}, Row{"a\xE0\xA0" "b", "a" + r + "b"},
                         Row{"\xFF\xFE", r + r}, Row{"x\xF0\x9F\x98", "x" + r}, Row{"\xED\xA0\x80", r + r + r},
                         Row{"\xC0\xAF", r + r}, Row{"\xF4\x90\x80\x80", r + r + r + r}, Row{"", ""}})
    EXPECT_EQ(replacingInvalidUTF8(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace nimbar::unicode

// Positions, UTF-8, the core schema and the safety scan: tables of texts and what they give.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "config/yaml/core_schema.h"
#include "config/yaml/safety_scan.h"
#include "config/yaml/yaml_pass.h"

namespace nimbar::config {
namespace {

TEST(YAMLPositions, CountScalarsAndTheFiveLineBreaks) {
  struct Case {
    std::u32string text;
    TextPosition after;
  };
  const Case cases[] = {
      {U"", {1, 1}},          {U"a: 1\n", {2, 1}},       {U"a\r\nb", {2, 2}},   {U"a\rb", {2, 2}},
      {U"\r\r", {3, 1}},      {U"x\u0085y", {2, 2}},     {U"x\u2028\u2029", {3, 1}},
      {U"\u00e9\u20ac\U0001F600", {1, 4}},  // two-, three- and four-byte characters are one column each
      {U"\n\r\n", {3, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(YAMLPass::positionAfter(c.text), c.after);
  const std::string bytes = "ab\xC3\xA9\ncd";
  EXPECT_EQ(YAMLPass::positionOfByte(4, bytes), (TextPosition{1, 4}));
  EXPECT_EQ(YAMLPass::positionOfByte(6, bytes), (TextPosition{2, 2}));
  EXPECT_EQ(YAMLPass::positionOfByte(99, bytes), (TextPosition{2, 3}));
}

TEST(YAMLPass, RefusesOversizedAndNonUTF8FilesWithOneFinding) {
  const std::string limit(1048576, '#');
  EXPECT_NE(YAMLPass::run(limit, "/s/config.yaml").document(), nullptr);
  const auto tooLarge = YAMLPass::run(limit + "#", "/s/config.yaml").diagnostics();
  ASSERT_EQ(tooLarge.size(), 1u);
  EXPECT_EQ(tooLarge[0].problem, "the file is 1048577 bytes, more than the limit of 1 MiB (1048576 bytes)");
  EXPECT_EQ(tooLarge[0].line, 1);

  struct Case {
    std::string bytes;
    std::int64_t line, column;
    std::string problem;
  };
  const Case cases[] = {
      {"a: 1\n\x80", 2, 1, "the file is not UTF-8 text (byte 0x80 at offset 5)"},
      {"a: \xE2\x82", 1, 4, "the file is not UTF-8 text (byte 0xE2 at offset 3)"},
      {"a: \xC0\xAF", 1, 4, "the file is not UTF-8 text (byte 0xC0 at offset 3)"},
      {"a: \xED\xA0\x80", 1, 4, "the file is not UTF-8 text (byte 0xED at offset 3)"},
      {"a: \xE2\x82\x41", 1, 4, "the file is not UTF-8 text (byte 0xE2 at offset 3)"},
      // The byte-order mark counts in the offset, not as a column.
      {"\xEF\xBB\xBF" "a\xFF", 1, 2, "the file is not UTF-8 text (byte 0xFF at offset 4)"},
  };
  for (const auto& c : cases) {
    const auto d = YAMLPass::run(c.bytes, "f.yaml").diagnostics();
    ASSERT_EQ(d.size(), 1u) << c.problem;
    EXPECT_EQ(d[0].problem, c.problem);
    EXPECT_EQ(d[0].hint, "save the file as UTF-8");
    EXPECT_EQ(std::make_pair(d[0].line, d[0].column), std::make_pair(c.line, c.column)) << c.problem;
  }
}

TEST(YAMLPass, ByteOrderMarkIsNotTextButIsHashed) {
  const std::string withMark = "\xEF\xBB\xBF" "name: x\n";
  const auto outcome = YAMLPass::run(withMark, "/p/config.yaml");
  ASSERT_NE(outcome.document(), nullptr);
  EXPECT_EQ(outcome.document()->root().entries()->front().keyMark.column, 1);
  EXPECT_NE(outcome.document()->textHash(), YAMLPass::run("name: x\n", "/p/config.yaml").document()->textHash());
  // The scan runs before the parser: an anchor hides the syntax error.
  const auto d = YAMLPass::run("a: &x 1\nb: [\n", "f").diagnostics();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].problem, "anchor \"&x\" is not allowed; anchors and aliases are refused");
}

TEST(CoreSchema, ResolvesPlainScalarsByTheCoreSchemaOnly) {
  using R = CoreSchema::Resolved;
  const double inf = INFINITY;
  const std::pair<std::string, R> cases[] = {
      {"", CoreSchema::Null{}},         {"~", CoreSchema::Null{}},       {"NULL", CoreSchema::Null{}},
      {"nULL", CoreSchema::String{}},   {"True", true},                  {"FALSE", false},
      {"yes", CoreSchema::String{}},    {"off", CoreSchema::String{}},   {"0o17", std::int64_t{15}},
      {"0O17", CoreSchema::String{}},   {"0o8", CoreSchema::String{}},   {"0o", CoreSchema::String{}},
      {"0x1f", std::int64_t{31}},       {"0x1F", std::int64_t{31}},      {"0x", CoreSchema::String{}},
      {"-0x1", CoreSchema::String{}},   {"+0o7", CoreSchema::String{}},  {"007", std::int64_t{7}},
      {"+12", std::int64_t{12}},        {"-12", std::int64_t{-12}},      {"1_000", CoreSchema::String{}},
      {"9223372036854775807", std::int64_t{9223372036854775807}},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", CoreSchema::IntOutOfRange{}},
      {"0x8000000000000000", CoreSchema::IntOutOfRange{}},
      {"1.", 1.0},                      {".5", 0.5},                     {"1e5", 100000.0},
      {"1.E-3", 0.001},                 {"-.5e+10", -5e9},               {"1e", CoreSchema::String{}},
      {".", CoreSchema::String{}},      {"e5", CoreSchema::String{}},    {"1.5.5", CoreSchema::String{}},
      {"1_000.0", CoreSchema::String{}}, {"1e400", CoreSchema::FloatOutOfRange{}}, {"1e-400", 0.0},
      {".inf", inf},                    {"+.Inf", inf},                  {"-.INF", -inf},
      {"inf", CoreSchema::String{}},    {"Infinity", CoreSchema::String{}}, {".Nan", CoreSchema::String{}},
      {"\xD9\xA3", CoreSchema::String{}},  // an Arabic-Indic digit
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(CoreSchema::resolvePlain(text), expected) << text;
  EXPECT_TRUE(std::isnan(std::get<double>(CoreSchema::resolvePlain(".NaN"))));

  EXPECT_TRUE(CoreSchema::fits(CoreSchema::resolvePlain("5"), CoreSchema::floatTag));
  EXPECT_FALSE(CoreSchema::fits(CoreSchema::resolvePlain("5.0"), CoreSchema::intTag));
  EXPECT_TRUE(CoreSchema::fits(CoreSchema::resolvePlain(""), CoreSchema::nullTag));
  EXPECT_FALSE(CoreSchema::fits(CoreSchema::resolvePlain("abc"), CoreSchema::strTag));
  EXPECT_EQ(CoreSchema::asFloat(std::int64_t{5}), R(5.0));
  EXPECT_EQ(CoreSchema::display(CoreSchema::boolTag), "!!bool");
  EXPECT_EQ(CoreSchema::display("!custom"), "!custom");
}

TEST(YAMLSafetyScan, FindsAnchorsAliasesAndDepthOnlyWhereANodeMayBegin) {
  using K = YAMLSafetyScan::Finding::Kind;
  struct Case {
    std::string text;
    std::vector<YAMLSafetyScan::Finding> expected;
  };
  const std::string deepKeys = [] {
    std::string s;
    for (int i = 0; i < 65; ++i) s += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
    return s;
  }();
  const Case cases[] = {
      {"key: &base value", {{1, 6, K::anchor, "base"}}},
      {"key: *base", {{1, 6, K::alias, "base"}}},
      {"path: *.txt", {}},
      {"note: a &b c", {}},
      {"note: 'a &b'", {}},
      {"note: \"a *b\"", {}},
      {"note: value # &x", {}},
      {"list: [&a 1, *a]", {{1, 8, K::anchor, "a"}, {1, 14, K::alias, "a"}}},
      {"note: 'one\n  &x two'", {}},
      {"note: 'it''s &x'", {}},
      {"script: |\n  &x not scanned\n  *y\nk: &z v", {{4, 4, K::anchor, "z"}}},
      {"note: first\n  &x second", {}},
      {"note: first # c\n  &x second", {{2, 3, K::anchor, "x"}}},
      {"%YAML 1.2\n--- &a x", {{2, 5, K::anchor, "a"}}},
      {std::string(64, '['), {}},
      {std::string(65, '['), {{1, 65, K::tooDeep, ""}}},
      {deepKeys, {{65, 129, K::tooDeep, ""}}},
      {"a:\n- b:\n  - c", {}},
      {"\n\n  \n", {}},
      {"{\"a\":&x 1}", {{1, 6, K::anchor, "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(YAMLSafetyScan::scan(c.text), c.expected) << c.text;

  const auto d = YAMLSafetyScan::Finding{3, 4, K::alias, "n"}.diagnostic("f.yaml");
  EXPECT_EQ(d.problem, "alias \"*n\" is not allowed; anchors and aliases are refused");
  EXPECT_EQ(d.hint, "write the value out in full, or quote the text if it is a string");
}

}  // namespace
}  // namespace nimbar::config

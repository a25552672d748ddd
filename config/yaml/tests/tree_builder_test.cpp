// The tree builder and the repeated-key findings on real settings texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/yaml/core_schema.h"
#include "config/yaml/yaml_layer.h"
#include "kit/unicode/utf8.h"
#include "config/yaml/yaml_pass.h"
#include "config/yaml/yaml_text_parser.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::config {
namespace {

const std::string kFile = "/home/u/.nimbar-preview/config.yaml";

std::vector<Diagnostic> failure(std::string_view text) {
  auto built = YAMLTextParser::buildTree(text, kFile);
  if (auto* f = std::get_if<YAMLTextParser::Failure>(&built)) return f->diagnostics;
  ADD_FAILURE() << "expected a failure for: " << text;
  return {};
}

ConfigNode tree(std::string_view text) {
  auto built = YAMLTextParser::buildTree(text, kFile);
  if (auto* f = std::get_if<YAMLTextParser::Failure>(&built)) {
    ADD_FAILURE() << text << ": " << f->diagnostics.front().render("/home/u");
    return {};
  }
  return std::get<ConfigNode>(built);
}

TEST(TreeBuilder, BuildsMarkedValuesOfTheCoreSchema) {
  const auto root = tree("name: demo\nvm:\n  cpus: 4\n  ratio: 1e5\n  on: yes\n  q: \"123\"\n  s: !!str 123\n"
                         "  f: !!float 3\n  list:\n  - a\n  - ~\n");
  ASSERT_EQ(root.kind(), ConfigNode::Kind::mapping);
  EXPECT_EQ(root.mark(), SourceMark(kFile, 1, 1));
  const auto* vm = root["vm"];
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(vm->mark(), SourceMark(kFile, 3, 3));  // a mapping stands at its first key
  EXPECT_EQ((*vm)["cpus"]->intValue(), 4);
  EXPECT_EQ((*vm)["cpus"]->mark(), SourceMark(kFile, 3, 9));
  EXPECT_EQ((*vm)["ratio"]->kind(), ConfigNode::Kind::floating);
  EXPECT_EQ(*(*vm)["on"]->stringValue(), "yes");
  EXPECT_EQ(*(*vm)["q"]->stringValue(), "123");
  EXPECT_EQ(*(*vm)["s"]->stringValue(), "123");
  EXPECT_EQ((*vm)["f"]->doubleValue(), 3.0);
  EXPECT_EQ((*vm)["f"]->kind(), ConfigNode::Kind::floating);
  const auto* list = (*vm)["list"];
  ASSERT_EQ(list->sequence()->size(), 2u);
  EXPECT_TRUE(list->sequence()->at(1).isNull());
  EXPECT_EQ(list->mark(), SourceMark(kFile, 10, 5));

  EXPECT_TRUE(tree("").isNull());
  EXPECT_EQ(tree("# only\n").mark(), SourceMark(kFile, 1, 1));
  EXPECT_TRUE(tree("---\n").isNull());
  EXPECT_EQ(tree("a: {}").entries()->front().value.mark(), SourceMark(kFile, 1, 4));
  EXPECT_EQ(tree("9007199254740992").intValue(), 9007199254740992);
  EXPECT_EQ(tree("-9007199254740992").intValue(), -9007199254740992);
}

TEST(TreeBuilder, RefusesWhatSettingsMayNotHoldAndReportsEveryRefusalInOrder) {
  struct Case {
    std::string text;
    std::int64_t line, column;
    std::string keyPath, problem;
    std::optional<std::string> hint;
  };
  const std::string exact(CoreSchema::exactRangeHint);
  const Case cases[] = {
      {"a: 1\n---\nb: 2\n", 2, 1, "", "the file holds more than one YAML document",
       "keep one document: remove this `---` line and what follows it"},
      {"? [a]\n: 1\n", 1, 3, "", "a key must be text, not a mapping or sequence", "write the key as plain text"},
      {"k: !!int 1.5", 1, 4, "k", "\"1.5\" is not a valid !!int value", "remove the tag, or write a value of that type"},
      {"k: !!bool yes", 1, 4, "k", "\"yes\" is not a valid !!bool value", "remove the tag, or write a value of that type"},
      {"k: !custom x", 1, 4, "k", "the tag !custom is not allowed; only the YAML 1.2 core schema tags are", "remove the tag"},
      {"k: !!map x", 1, 4, "k", "the tag !!map is not allowed; only the YAML 1.2 core schema tags are", "remove the tag"},
      {"k: !!seq {a: 1}", 1, 4, "k", "the tag !!seq does not fit a mapping", "remove the tag"},
      {"k: 9007199254740993", 1, 4, "k", "the integer 9007199254740993 is out of range", exact},
      {"k: 99999999999999999999", 1, 4, "k", "the integer 99999999999999999999 is out of range", exact},
      {"k: 0x20000000000001", 1, 4, "k", "the integer 0x20000000000001 is out of range", exact},
      {"k: 1e16", 1, 4, "k", "the number 1e16 is out of range", exact},
      {"k: 1e400", 1, 4, "k", "the number 1e400 is out of range", "use a smaller number, or quote it if it is text"},
      {"a: 1\na: 2\n", 2, 1, "a", "duplicate key \"a\"; it is first written on another line", "keep one of the two"},
      {"a: &x 1\nb: *y\n", 2, 4, "", "YAML syntax error: found undefined alias",
       "check the indentation, quoting and punctuation at this point"},
      {"a: [1, 2\n", 2, 1, "", "YAML syntax error: did not find expected ',' or ']', while parsing a flow sequence (line 1)",
       "check the indentation, quoting and punctuation at this point"},
      {"a: \"x\x07\"", 1, 6, "", "the text has a character YAML does not allow: control characters are not allowed (U+0007)",
       "remove the character or write it as an escape in a double-quoted string"},
  };
  for (const auto& c : cases) {
    const auto d = failure(c.text);
    ASSERT_EQ(d.size(), 1u) << c.text << ": " << (d.empty() ? "" : d[0].problem);
    EXPECT_EQ(d[0].problem, c.problem) << c.text;
    EXPECT_EQ(d[0].hint, c.hint) << c.text;
    EXPECT_EQ(d[0].keyPath, c.keyPath) << c.text;
    EXPECT_EQ(std::make_pair(d[0].line, d[0].column), std::make_pair(c.line, c.column)) << c.text;
  }

  // The plain key a and the quoted key a differ in the layer; the builder holds them equal.
  const auto quoted = failure("a: 1\nb: 2\n\"a\": {x: !bad 1}\n");
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(quoted[0].relatedLine, 1);
  EXPECT_EQ(quoted[0].line, 3);

  // An anchor and its alias: both refused at the anchored value, each with its own path.
  const auto aliased = failure("a: &v 1\nb: *v\n");
  ASSERT_EQ(aliased.size(), 2u);
  EXPECT_EQ(aliased[0].keyPath, "a");
  EXPECT_EQ(aliased[1].keyPath, "b");
  EXPECT_EQ(std::make_pair(aliased[1].line, aliased[1].column), std::make_pair(std::int64_t{1}, std::int64_t{4}));
  const auto anchoredKey = failure("&k a: 1");
  ASSERT_EQ(anchoredKey.size(), 1u);
  EXPECT_EQ(anchoredKey[0].hint, "write the key out in full");

  // Several refusals come sorted, whatever order the walk found them in.
  const auto several = failure("z: !!int x\na: [!t 1, 1e400]\n");
  ASSERT_EQ(several.size(), 3u);
  EXPECT_TRUE(std::is_sorted(several.begin(), several.end(), YAMLTextParser::diagnosticOrder));
}

std::string nested(int levels, const std::string& leaf) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "[";
  s += leaf;
  for (int i = 0; i < levels; ++i) s += "]";
  return s;
}

TEST(TreeBuilder, LimitsDepthAndStaysBoundedOnHostileNesting) {
  EXPECT_NO_FATAL_FAILURE(tree(nested(65, "")));  // the innermost sequence is 64 below the root
  const auto deep = failure(nested(65, "1, 2, 3"));
  ASSERT_EQ(deep.size(), 3u);
  EXPECT_EQ(deep[0].problem, "mappings and sequences nest deeper than 64 levels");
  EXPECT_EQ(deep[0].hint, "flatten the structure");

  const auto started = std::chrono::steady_clock::now();
  const auto hostile = failure(nested(100000, "x"));
  ASSERT_EQ(hostile.size(), 1u);
  EXPECT_EQ(hostile[0].column, 66);
  EXPECT_EQ(hostile[0].problem, "mappings and sequences nest deeper than 64 levels");
  std::string blockDeep;
  for (int i = 0; i < 100000; ++i) blockDeep += "- ";
  EXPECT_EQ(failure(blockDeep + "x\n").size(), 1u);
  // Each level refers to the one before it twice: copied, this is 2^40 nodes.
  std::string laughs = "a0: &a0 [x, x]\n";
  for (int i = 1; i <= 40; ++i)
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
              std::to_string(i - 1) + "]\n";
  EXPECT_EQ(failure(laughs).size(), 41u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(DuplicateKeys, ReportEveryRepeatWithItsPath) {
  const auto one = failure("name: a\nother: 1\nname: b\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], Diagnostic(kFile, 3, 1, "name", "duplicate key \"name\"; it is first written on another line",
                               "keep one of the two", 1));
  const auto thrice = failure("k: 1\nk: 2\nk: 3\n");
  ASSERT_EQ(thrice.size(), 2u);
  EXPECT_EQ(thrice[1].line, 3);
  EXPECT_EQ(thrice[1].relatedLine, 1);
  const auto nestedKey = failure("vm:\n  cpus: 1\n  cpus: 2\n");
  ASSERT_EQ(nestedKey.size(), 1u);
  EXPECT_EQ(nestedKey[0].keyPath, "vm.cpus");
  EXPECT_EQ(nestedKey[0].column, 3);
  const auto holdsMapping = failure("a:\n  x: 1\na:\n  y: 2\n");
  ASSERT_EQ(holdsMapping.size(), 1u);
  EXPECT_EQ(holdsMapping[0].keyPath, "a");

  // n mappings with a repeated key each: up to 9 readings find them all; paths need a last
  // clean reading, which 9 mappings no longer get.
  for (int mappings : {2, 8, 9, 10}) {
    std::string text;
    for (int i = 0; i < mappings; ++i) text += "m" + std::to_string(i) + ":\n  k: 1\n  k: 2\n";
    const auto d = failure(text);
    ASSERT_EQ(d.size(), static_cast<std::size_t>(std::min(mappings, 9))) << mappings;
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end(), YAMLTextParser::diagnosticOrder));
    const bool withPaths = mappings <= 8;
    for (int i = 0; i < static_cast<int>(d.size()); ++i)
      EXPECT_EQ(d[static_cast<std::size_t>(i)].keyPath, withPaths ? "m" + std::to_string(i) + ".k" : "") << mappings;
  }

  // One line, three repeats: each marker shifts the ones right of it, and the paths still match.
  const auto flow = failure("m: {a: 1, a: 2, a: 3, b: {a: 1, a: 2}}");
  ASSERT_EQ(flow.size(), 3u);
  EXPECT_EQ(flow[0].keyPath, "m.a");
  EXPECT_EQ(flow[1].keyPath, "m.a");
  EXPECT_EQ(flow[2].keyPath, "m.b.a");
  EXPECT_EQ(flow[2].column, 33);

  // A repeat followed by a syntax error: the re-reading stops there, so no path.
  const auto broken = failure("m:\n  k: 1\n  k: 2\nn: [\n");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].keyPath, "");
}

TEST(DuplicateKeys, MarksLandBeforeTheirCharacters) {
  // Line 1 column 3 is the line break: no character starts there, so no marker is written.
  EXPECT_EQ(DuplicateKeyPaths::insertingMarkers({{2, 1}, {1, 3}, {9, 9}, {1, 2}}, "ab\r\ncd"),
            "a\xEE\x80\x80" "3\xEE\x80\x80" "b\r\n\xEE\x80\x80" "0\xEE\x80\x80" "cd");
}

TEST(YAMLTextParser, ParseThrowsThePassFindingsAndMarksMatchPositions) {
  try {
    YAMLTextParser::parse("a: [", kFile);
    FAIL();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::configInvalid);
    EXPECT_EQ(e.diagnostics(), YAMLPass::run("a: [", kFile).diagnostics());
  }
  EXPECT_TRUE(YAMLTextParser::parse("", kFile).root().isNull());

  // Every key mark equals the position after the text before it, with all five line breaks.
  const std::u32string text = U"a: \u00e9\r\nb: 2\rc: 3\u0085d: 4\u2028e: 5\u2029f: \U0001F600\ng: 7\n";
  const auto root = tree(unicode::encodeUTF8(text));
  ASSERT_EQ(root.entries()->size(), 7u);
  for (const auto& entry : *root.entries()) {
    const auto at = text.find(static_cast<char32_t>(entry.key[0]));
    const auto expected = YAMLPass::positionAfter(std::u32string_view(text).substr(0, at));
    EXPECT_EQ(std::make_pair(entry.keyMark.line, entry.keyMark.column), std::make_pair(expected.line, expected.column))
        << entry.key;
  }
}

TEST(YAMLTextParser, ABrokenFileRendersAsFileLineColumnWithAHint) {
  const auto d = YAMLPass::run("vm:\n  cpus: 2\n   memory: 4\n", kFile).diagnostics();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].render("/home/u"),
            "~/.nimbar-preview/config.yaml:3:10: error: YAML syntax error: mapping values are not allowed in this "
            "context\n  hint: check the indentation, quoting and punctuation at this point");
}

}  // namespace
}  // namespace nimbar::config

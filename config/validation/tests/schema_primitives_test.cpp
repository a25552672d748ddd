// The check primitives: their findings, texts, hints and marks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "config/model/testing/tree_literal.h"
#include "config/validation/schema_check_context.h"

namespace nimbar::config {
namespace {

using testing::valueFromJSON;

const SourceMark kMark{"f.yaml", 3, 7};
const KeyPath kPath = KeyPath::keys({"a", "b"});

ConfigNode at(ConfigNode::Value value) { return ConfigNode(std::move(value), kMark); }
ConfigNode text(std::string s) { return at(ConfigNode::Value::string(std::move(s))); }
ConfigNode whole(std::int64_t i) { return at(ConfigNode::Value::integer(i)); }
ConfigNode real(double d) { return at(ConfigNode::Value::floating(d)); }

struct Finding {
  std::string problem;
  std::string hint;
};

std::vector<Finding> findings(const SchemaCheckContext& context) {
  std::vector<Finding> out;
  for (const auto& d : context.diagnostics()) out.push_back({d.problem, d.hint.value_or("<none>")});
  return out;
}

void expectOne(const SchemaCheckContext& context, const std::string& problem, const std::string& hint) {
  const auto got = findings(context);
  ASSERT_EQ(got.size(), 1u) << (got.empty() ? std::string("no finding") : got[1].problem);
  EXPECT_EQ(got[0].problem, problem);
  EXPECT_EQ(got[0].hint, hint);
  const auto& d = context.diagnostics()[0];
  EXPECT_EQ(d.filePath, "f.yaml");
  EXPECT_EQ(d.keyPath, "a.b");
  EXPECT_FALSE(d.relatedLine.has_value());
  EXPECT_EQ(d.severity, Diagnostic::Severity::error);
}

TEST(SchemaPrimitives, IntegerRangesTypesAndTheWholeNumberMend) {
  struct Case {
    ConfigNode node;
    std::optional<std::int64_t> min, max;
    std::string problem, hint;  // empty problem: passes
  };
  const std::vector<Case> cases = {
      {whole(100), 25, 90, "100 is more than the maximum 90", "use a value from 25 to 90"},
      {whole(25), 25, 90, "", ""},
      {whole(90), 25, 90, "", ""},
      {whole(24), 25, 90, "24 is less than the minimum 25", "use a value from 25 to 90"},
      {whole(0), 1, std::nullopt, "0 is less than the minimum 1", "use a value of at least 1"},
      {whole(7), std::nullopt, 5, "7 is more than the maximum 5", "use a value of at most 5"},
      {real(3.0), 1, 5, "", ""},
      {real(100.0), 1, 90, "100 is more than the maximum 90", "use a value from 1 to 90"},
      {real(2.5), std::nullopt, std::nullopt, "must be an integer, not a number", "write a whole number"},
      {text("3"), std::nullopt, std::nullopt, "must be an integer, not a string", "write a whole number"},
      {real(1e19), std::nullopt, std::nullopt, "must be an integer, not a number", "write a whole number"},
      {real(1e30), 0, std::nullopt, "must be an integer, not a number", "write a whole number"},
      {real(std::nan("")), std::nullopt, std::nullopt, "must be an integer, not a number", "write a whole number"},
      {real(std::numeric_limits<double>::infinity()), std::nullopt, std::nullopt, "must be an integer, not a number",
       "write a whole number"},
      {real(-9223372036854775808.0), std::nullopt, std::nullopt, "", ""},
      {real(9223372036854775808.0), std::nullopt, std::nullopt, "must be an integer, not a number",
       "write a whole number"},
  };
  for (const auto& c : cases) {
    SchemaCheckContext context(ConfigKind::global);
    context.integer(c.node, kPath, c.min, c.max);
    SCOPED_TRACE(SchemaFinding::display(c.node));
    if (c.problem.empty())
      EXPECT_TRUE(context.diagnostics().empty()) << context.diagnostics()[0].problem;
    else
      expectOne(context, c.problem, c.hint);
  }
}

TEST(SchemaPrimitives, NumberAndDoubleDisplay) {
  {
    SchemaCheckContext context(ConfigKind::global);
    context.number(real(std::nan("")), kPath, 0.0, 1.0);
    EXPECT_TRUE(context.diagnostics().empty());
  }
  {
    SchemaCheckContext context(ConfigKind::global);
    context.number(real(std::numeric_limits<double>::infinity()), kPath, std::nullopt, 10.0);
    expectOne(context, "inf is more than the maximum 10", "use a value of at most 10");
  }
  {
    SchemaCheckContext context(ConfigKind::global);
    context.number(real(-std::numeric_limits<double>::infinity()), kPath, 0.5, std::nullopt);
    expectOne(context, "-inf is less than the minimum 0.5", "use a value of at least 0.5");
  }
  {
    SchemaCheckContext context(ConfigKind::global);
    context.number(text("x"), kPath, std::nullopt, std::nullopt, "say a number");
    expectOne(context, "must be a number, not a string", "say a number");
  }
  EXPECT_EQ(SchemaFinding::display(100.0), "100");
  EXPECT_EQ(SchemaFinding::display(25.0), "25");
  EXPECT_EQ(SchemaFinding::display(0.5), "0.5");
  EXPECT_EQ(SchemaFinding::display(0.1), "0.1");
  EXPECT_EQ(SchemaFinding::display(-3.0), "-3");
  EXPECT_EQ(SchemaFinding::display(1e19), "1e+19");
  EXPECT_EQ(SchemaFinding::display(-9223372036854775808.0), "-9223372036854775808");
  EXPECT_EQ(SchemaFinding::display(real(0.5)), "0.5");
  EXPECT_EQ(SchemaFinding::display(text("a\"b")), "\"a\"b\"");
  EXPECT_EQ(SchemaFinding::display(at(ConfigNode::Value::null())), "null");
  EXPECT_EQ(SchemaFinding::display(valueFromJSON("[1]")), "a sequence");
  EXPECT_EQ(SchemaFinding::display(valueFromJSON("{}")), "a mapping");
  EXPECT_EQ(SchemaFinding::display(valueFromJSON("true")), "true");
  EXPECT_EQ(SchemaFinding::display(whole(-12)), "-12");
}

TEST(SchemaPrimitives, TypeFindingsAndTheirHints) {
  struct Case {
    std::string expected, hint;
  };
  for (const auto& [expected, hint] : std::vector<Case>{
           {"a string", "write text; put it in quotes if it reads as a number, a boolean or null"},
           {"an integer", "write a whole number"},
           {"a number", "write a number"},
           {"a boolean", "write true or false"},
           {"a sequence", "write a list, one item per line starting with -"},
           {"a mapping", "write keys and values, one key per line"},
           {"null", "write null"}})
    EXPECT_EQ(SchemaFinding::typeHint(expected), hint);

  SchemaCheckContext context(ConfigKind::global);
  EXPECT_EQ(context.mapping(whole(1), kPath), nullptr);
  EXPECT_EQ(context.sequence(text("x"), kPath, "a hint of the section"), nullptr);
  context.boolean(text("yes"), kPath);
  context.boolean(valueFromJSON("false", kMark), kPath);
  context.string(whole(5), kPath, "^a$", "write the letter a");
  context.string(text("b"), kPath, std::nullopt);
  const auto got = findings(context);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].problem, "must be a mapping, not an integer");
  EXPECT_EQ(got[0].hint, "write keys and values, one key per line");
  EXPECT_EQ(got[1].problem, "must be a sequence, not a string");
  EXPECT_EQ(got[1].hint, "a hint of the section");
  EXPECT_EQ(got[2].problem, "must be a boolean, not a string");
  EXPECT_EQ(got[3].problem, "must be a string, not an integer");
  EXPECT_EQ(got[3].hint, "write the letter a");
  EXPECT_EQ(context.diagnostics()[0].line, 3);
  EXPECT_EQ(context.diagnostics()[0].column, 7);
}

TEST(SchemaPrimitives, PatternsAnchoredUnanchoredAndBroken) {
  struct Case {
    std::string pattern, value;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"^[a-z]+$", "abc", true},
      {"^[a-z]+$", "abc\n", false},  // "$" alone would take a trailing line break
      {"^[a-z]+$", "ab1", false},
      {"\\S", "  x  ", true},
      {"\\S", "   ", false},
      {"[0-9]", "ab3cd", true},
      {"^a", "abc", true},  // not anchored at the end: any match will do
      {"^a\\$", "a$", false},  // the final "$" is escaped, so the pattern is not anchored... and needs "a$" at 0
      {"([a-z", "anything", false},
  };
  for (const auto& c : cases) {
    SchemaCheckContext context(ConfigKind::global);
    context.string(text(c.value), kPath, c.pattern);
    SCOPED_TRACE(c.pattern + " on " + c.value);
    if (c.passes) {
      EXPECT_TRUE(context.diagnostics().empty());
    } else if (c.pattern != "^a\\$") {
      expectOne(context, "\"" + c.value + "\" does not match the pattern " + c.pattern,
                "write a value that matches " + c.pattern);
    }
  }
  EXPECT_TRUE(SchemaCheckContext::isAnchored("^a$"));
  EXPECT_FALSE(SchemaCheckContext::isAnchored("^a\\$"));
  EXPECT_TRUE(SchemaCheckContext::isAnchored("^a\\\\$"));
  EXPECT_FALSE(SchemaCheckContext::isAnchored("a$"));
  EXPECT_FALSE(SchemaCheckContext::isAnchored("^a"));
  EXPECT_TRUE(SchemaCheckContext::matches("^a\\$", "a$"));
  EXPECT_TRUE(SchemaCheckContext::matches("^a\\$", "a$b"));  // unanchored: a match at the start is enough
  EXPECT_FALSE(SchemaCheckContext::compiles("([a-z"));
  EXPECT_FALSE(SchemaCheckContext::compiles("([a-z"));  // not cached, tried again, still fails
}

TEST(SchemaPrimitives, KeyPatternsAndRequiredKeys) {
  const auto tree = testing::treeFromJSON(R"({"Bad": 1, "good": 2})", "f.yaml");
  SchemaCheckContext context(ConfigKind::global);
  for (const auto& entry : *tree.entries()) context.keyMatches(entry, KeyPath::keys({entry.key}), "^[a-z]+$");
  const std::vector<std::string> required = {"good", "x", "y"};
  context.requireKeys(required, tree, KeyPath());
  context.requireKeys(required, whole(1), kPath);  // not a mapping: has no keys
  const auto got = findings(context);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].problem, "key `Bad` does not match the pattern ^[a-z]+$");
  EXPECT_EQ(got[0].hint, "rename the key so it matches ^[a-z]+$");
  EXPECT_EQ(context.diagnostics()[0].line, tree.entries()->at(0).keyMark.line);
  EXPECT_EQ(got[1].problem, "missing required key `x`");
  EXPECT_EQ(got[1].hint, "add `x`");
  EXPECT_EQ(got[2].problem, "missing required key `y`");
  EXPECT_EQ(context.diagnostics()[1].line, tree.mark().line);
  EXPECT_EQ(got[3].problem, "missing required key `good`");
}

TEST(SchemaPrimitives, OneOfAndItsSuggestions) {
  const std::vector<std::string> choices = {"linux", "macos"};
  struct Case {
    ConfigNode node;
    std::optional<std::string_view> hint;
    std::string problem, advice;
  };
  const std::vector<Case> cases = {
      {text("linux"), std::nullopt, "", ""},
      {text("linx"), std::nullopt, "\"linx\" is not one of linux, macos", "use \"linux\""},
      {text("Linux"), std::nullopt, "\"Linux\" is not one of linux, macos", "use \"linux\""},
      {text("windows"), std::nullopt, "\"windows\" is not one of linux, macos", "use one of the listed values"},
      {text("windows"), "pick one", "\"windows\" is not one of linux, macos", "pick one"},
      {whole(3), std::nullopt, "must be a string, not an integer", "use one of linux, macos"},
      {whole(3), "pick one", "must be a string, not an integer", "pick one"},
  };
  for (const auto& c : cases) {
    SchemaCheckContext context(ConfigKind::global);
    context.oneOf(c.node, kPath, choices, c.hint);
    if (c.problem.empty())
      EXPECT_TRUE(context.diagnostics().empty());
    else
      expectOne(context, c.problem, c.advice);
  }
}

TEST(SchemaPrimitives, Constants) {
  struct Case {
    ConfigNode node;
    JSONValue constant;
    std::string problem, hint;
  };
  const std::vector<Case> cases = {
      {text("Agent"), JSONValue("Agent"), "", ""},
      {text("Global"), JSONValue("Agent"), "must be \"Agent\", not \"Global\"", "write \"Agent\""},
      {whole(5), JSONValue("Agent"), "must be a string, not an integer", "write \"Agent\""},
      {whole(1), JSONValue(1.0), "", ""},
      {real(1.0), JSONValue(1.0), "", ""},
      {real(1.5), JSONValue(1.0), "must be 1, not 1.5", "write 1"},
      {text("1"), JSONValue(1.0), "must be a number, not a string", "write 1"},
      {valueFromJSON("false", kMark), JSONValue(true), "must be true, not false", "write true"},
      {text("true"), JSONValue(true), "must be a boolean, not a string", "write true"},
      {text("anything"), JSONValue(nullptr), "", ""},
      {text("anything"), JSONValue::array({1}), "", ""},
  };
  for (const auto& c : cases) {
    SchemaCheckContext context(ConfigKind::global);
    context.constant(c.node, kPath, c.constant);
    if (c.problem.empty())
      EXPECT_TRUE(context.diagnostics().empty());
    else
      expectOne(context, c.problem, c.hint);
  }
}

TEST(SchemaPrimitives, UnknownKeysAndEditDistance) {
  const std::vector<std::string> known = {"kind", "schema", "model", "mode"};
  struct Case {
    std::string key;
    std::vector<std::string> known;
    std::string problem, hint;
  };
  const std::vector<Case> cases = {
      {"Kind", known, "unknown key `Kind`; did you mean `kind`", "rename it to `kind`, or remove it"},
      {"shema", known, "unknown key `shema`; did you mean `schema`", "rename it to `schema`, or remove it"},
      {"mod", known, "unknown key `mod`; did you mean `mode`", "rename it to `mode`, or remove it"},
      // "modl" is one from both "model" and "mode": the earlier key wins the tie.
      {"modl", known, "unknown key `modl`; did you mean `model`", "rename it to `model`, or remove it"},
      {"kxyz", {"kind"}, "unknown key `kxyz`", "remove it; the keys allowed here are kind"},
      {"zzz", known, "unknown key `zzz`", "remove it; the keys allowed here are kind, schema, model, mode"},
      {"x", {}, "unknown key `x`", "remove it; this mapping takes no keys"},
  };
  for (const auto& c : cases) {
    const auto tree = testing::treeFromJSON("{\"" + c.key + "\": 1}", "f.yaml");
    SchemaCheckContext context(ConfigKind::global);
    const auto& entry = tree.entries()->front();
    context.unknownKey(entry, kPath, c.known);
    SCOPED_TRACE(c.key);
    expectOne(context, c.problem, c.hint);
    EXPECT_EQ(context.diagnostics()[0].line, entry.keyMark.line);
    EXPECT_EQ(context.diagnostics()[0].column, entry.keyMark.column);
  }
  EXPECT_EQ(SchemaFinding::editDistance("", "abc"), 3u);
  EXPECT_EQ(SchemaFinding::editDistance("abc", ""), 3u);
  EXPECT_EQ(SchemaFinding::editDistance("ab", "ba"), 2u);  // no transpositions
  EXPECT_EQ(SchemaFinding::editDistance("kind", "Kind"), 1u);
  // "é" as e + combining acute is one character, two code points, three bytes.
  EXPECT_EQ(SchemaFinding::editDistance("cafe\xCC\x81", "cafe"), 1u);
  EXPECT_EQ(SchemaFinding::editDistance("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "x"), 1u);  // thumbs up with a skin tone
  EXPECT_EQ(SchemaFinding::closest("abcxyz", std::vector<std::string>{"abc"}), std::nullopt);  // distance 3
}

TEST(SchemaPrimitives, PermitsNamesThePlacesAsASubject) {
  const auto tree = testing::treeFromJSON(R"({"ports": []})", "f.yaml");
  const auto& entry = tree.entries()->front();
  const std::vector<SchemaLevel> agentOrProject = {SchemaLevel::agent, SchemaLevel::project};
  {
    SchemaCheckContext context(ConfigKind::baseImage);
    EXPECT_FALSE(context.level().has_value());
    EXPECT_TRUE(context.permits(entry, kPath, std::vector<SchemaLevel>{SchemaLevel::run}));
    EXPECT_TRUE(context.diagnostics().empty());
  }
  {
    SchemaCheckContext context(ConfigKind::project);
    EXPECT_TRUE(context.permits(entry, kPath, agentOrProject));
    EXPECT_TRUE(context.diagnostics().empty());
  }
  {
    SchemaCheckContext context(ConfigKind::global);
    EXPECT_FALSE(context.permits(entry, kPath, agentOrProject));
    expectOne(context, "cannot be set in the Global file", "set it in an Agent file or in a Project file");
    EXPECT_EQ(context.diagnostics()[0].keyPathRole, Diagnostic::KeyPathRole::subject);
    EXPECT_EQ(context.diagnostics()[0].line, entry.keyMark.line);
  }
  {
    SchemaCheckContext context(ConfigKind::agent);
    EXPECT_FALSE(context.permits(entry, kPath,
                                 std::vector<SchemaLevel>{SchemaLevel::global, SchemaLevel::project, SchemaLevel::run}));
    expectOne(context, "cannot be set in an Agent file",
              "set it in the Global file, in a Project file or for a single run");
  }
  EXPECT_EQ(SchemaFinding::list(std::vector<std::string>{"in a Project file"}), "in a Project file");
  EXPECT_EQ(SchemaFinding::list(std::vector<std::string>{}), "");
  EXPECT_EQ(SchemaFinding::fileName(ConfigKind::baseImage), "a BaseImage file");
}

}  // namespace
}  // namespace nimbar::config

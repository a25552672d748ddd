#include "kit/foundation/diagnostic.h"
#include "kit/foundation/error_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unordered_set>

namespace nimbar::test {
namespace {

using Severity = Diagnostic::Severity;
using Role = Diagnostic::KeyPathRole;

Diagnostic sample() {
  return Diagnostic{"/Users/me/cfg/x.yaml", 3, 9, "a.b", "bad value", std::nullopt, std::nullopt};
}

TEST(Diagnostic, RendersEveryShape) {
  struct Case {
    std::string keyPath;
    Role role;
    std::optional<std::int64_t> related;
    std::optional<std::string> hint;
    Severity severity;
    const char* rendered;
  };
  const Case cases[] = {
      {"", Role::label, {}, {}, Severity::error, "~/cfg/x.yaml:3:9: error: bad value"},
      {"", Role::subject, {}, {}, Severity::warning, "~/cfg/x.yaml:3:9: warning: bad value"},
      {"a.b", Role::label, {}, {}, Severity::error, "~/cfg/x.yaml:3:9: error: a.b: bad value"},
      {"a.b", Role::subject, {}, {}, Severity::error, "~/cfg/x.yaml:3:9: error: a.b bad value"},
      {"a.b", Role::label, 2, {}, Severity::error, "~/cfg/x.yaml:3:9: error: a.b: bad value (line 2)"},
      {"a.b", Role::label, 2, "use another value", Severity::error,
       "~/cfg/x.yaml:3:9: error: a.b: bad value (line 2)\n  hint: use another value"},
      {"a.b", Role::label, {}, "", Severity::error, "~/cfg/x.yaml:3:9: error: a.b: bad value\n  hint: "},
  };
  for (const auto& c : cases) {
    Diagnostic d = sample();
    d.keyPath = c.keyPath;
    d.keyPathRole = c.role;
    d.relatedLine = c.related;
    d.hint = c.hint;
    d.severity = c.severity;
    EXPECT_EQ(d.render("/Users/me"), c.rendered);
  }
  Diagnostic odd{"f", -1, 0, "", "p"};
  EXPECT_EQ(odd.render("/Users/me"), "f:-1:0: error: p");
}

TEST(Diagnostic, DisplayPathShortensOnlyWholeHomeFolder) {
  struct Case {
    const char* path;
    const char* home;
    const char* shown;
  };
  const Case cases[] = {
      {"/Users/me/x.yaml", "/Users/me", "~/x.yaml"},
      {"/Users/me/x.yaml", "/Users/me//", "~/x.yaml"},
      {"/Users/me", "/Users/me", "~"},
      {"/Users/me/", "/Users/me", "~/"},
      {"/Users/meander/x.yaml", "/Users/me", "/Users/meander/x.yaml"},
      {"/Users/me/x.yaml", "/", "/Users/me/x.yaml"},
      {"/Users/me/x.yaml", "", "/Users/me/x.yaml"},
      {"/Users/me/x.yaml", "//", "/Users/me/x.yaml"},
      {"relative/x", "/Users/me", "relative/x"},
      {"/Users/me/../x", "/Users/me", "~/../x"},
      // Canonically equivalent spellings of an accented name are the same folder.
      {"/home/jos\xC3\xA9/x.yaml", "/home/jose\xCC\x81", "~/x.yaml"},
      {"/home/jose\xCC\x81", "/home/jos\xC3\xA9/", "~"},
      {"/home/jos\xC3\xA9x/y", "/home/jose\xCC\x81", "/home/jos\xC3\xA9x/y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Diagnostic::displayPath(c.path, c.home), c.shown) << c.path << " in " << c.home;
}

TEST(Diagnostic, RenderWithoutHomeUsesEnvironment) {
  const char* saved = std::getenv("HOME");
  const std::string restore = saved ? saved : "";
  setenv("HOME", "/Users/me", 1);
  EXPECT_EQ(currentHomeFolder(), "/Users/me");
  EXPECT_EQ(sample().render(), "~/cfg/x.yaml:3:9: error: a.b: bad value");
  unsetenv("HOME");
  EXPECT_FALSE(currentHomeFolder().empty());  // from the password database
  if (saved) setenv("HOME", restore.c_str(), 1);
}

TEST(Diagnostic, JSONLeavesOutAbsentOptionalsAndRequiresTheRest) {
  Diagnostic d = sample();
  EXPECT_EQ(encodeJSON(d),
            R"({"column":9,"filePath":"/Users/me/cfg/x.yaml","keyPath":"a.b","keyPathRole":"label","line":3,)"
            R"("problem":"bad value","severity":"error"})");
  d.hint = "h";
  d.relatedLine = 2;
  d.keyPathRole = Role::subject;
  d.severity = Severity::warning;
  EXPECT_EQ(decodeJSON<Diagnostic>(encodeJSON(d)), d);

  const std::string base = R"({"filePath":"f","column":2,"keyPath":"","problem":"p")";
  const auto read = decodeJSON<Diagnostic>(base + R"(,"line":1,"hint":null,"severity":"error","keyPathRole":"label","x":1})");
  EXPECT_EQ(read.hint, std::nullopt);
  const char* bad[] = {
      R"(,"line":1,"keyPathRole":"label"})",                     // severity missing
      R"(,"line":1,"severity":"info","keyPathRole":"label"})",   // unknown severity
      R"(,"line":1,"severity":"Error","keyPathRole":"label"})",  // case matters
      R"(,"line":1,"severity":"error"})",                        // role missing
      R"(,"line":"1","severity":"error","keyPathRole":"label"})",
      R"(,"line":1,"severity":"error","keyPathRole":"label","relatedLine":1.5})",
  };
  for (const char* tail : bad) EXPECT_THROW(decodeJSON<Diagnostic>(base + tail), codec::DecodeError) << tail;
}

TEST(Diagnostic, EqualityAndHashCoverAbsentOptionals) {
  Diagnostic a = sample(), b = sample();
  b.hint = "";
  EXPECT_NE(a, b);
  std::unordered_set<Diagnostic> set{a};
  EXPECT_TRUE(set.contains(sample()));
  EXPECT_FALSE(set.contains(b));
}

}  // namespace
}  // namespace nimbar::test

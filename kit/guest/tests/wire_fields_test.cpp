#include "kit/guest/wire_fields.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/guest/guest_control_message.h"
#include "kit/guest/tests/refusal.h"
#include "kit/guest/wire_check.h"
#include "kit/guest/wire_json_parser.h"

namespace nimbar {
namespace {

using testing::refusal;
using C = WireCheck::Characters;

WireValue::Object objectOf(std::string_view json) {
  return *WireJSONParser(json, "test").parseDocument().asObject();
}

std::string refused(std::string_view context, std::string_view detail) {
  return "Refused a vsock message (" + std::string(context) + "): " + std::string(detail) + ".";
}

TEST(WireFields, AdmitsExactlyTheExpectedNames) {
  struct Case {
    std::string json;
    std::string detail;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"b":2,"zeta":3})", "unknown field \"zeta\""},
      {R"({"a":1,"zeta":3})", "unknown field \"zeta\""},
      {R"({"a":1,"b":2,"y":3,"x":4})", "unknown field \"x\""},
      {R"({"b":2})", "missing field \"a\""},
      {R"({})", "missing field \"a\""},
      {R"({"a":null,"b":2})", ""},
      {"{\"a\":1,\"b\":2,\"" + std::string(70, 'n') + "\":3}",
       "unknown field \"" + std::string(64, 'n') + "\"..."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { WireFields(objectOf(c.json), "ctx", {"a", "b"}); }),
              c.detail.empty() ? "" : refused("ctx", c.detail))
        << c.json;
}

TEST(WireFields, ReadersRefuseWrongKindsAndLongLists) {
  const WireFields f(objectOf(R"({"n":1,"s":"x","b":true,"z":null,"l":[1,2,3,4],"ls":["a",2],"o":{"k":"v","j":1},
      "lo":[{"k":1},5],"st":"OK"})"),
                     "ctx", {"n", "s", "b", "z", "l", "ls", "o", "lo", "st"});
  struct Case {
    std::function<void()> read;
    std::string detail;
  };
  const Case cases[] = {
      {[&] { f.string("n"); }, "\"n\" is a number, not a string"},
      {[&] { f.integer("s"); }, "\"s\" is a string, not a number"},
      {[&] { f.boolean("z"); }, "\"z\" is null, not a boolean"},
      {[&] { f.string("z"); }, "\"z\" is null, not a string"},
      {[&] { f.array("absent", 4); }, "\"absent\" is null, not a list"},
      {[&] { f.array("s", 4); }, "\"s\" is a string, not a list"},
      {[&] { f.array("l", 4); }, ""},
      {[&] { f.array("l", 3); }, "\"l\" has more than 3 entries"},
      {[&] { f.strings("ls", 4); }, "\"ls\" is a number, not a list of strings"},
      {[&] { f.integers("ls", 4); }, "\"ls\" is a string, not a list of numbers"},
      {[&] { f.stringMap("o", 4); }, "\"o\" is a number, not an object of strings"},
      {[&] { f.stringMap("o", 1); }, "\"o\" has more than 1 entries"},
      {[&] { f.stringMap("l", 1); }, "\"l\" is a list, not an object"},
      {[&] { f.objects("lo", 4, {"k"}); }, "\"lo\" is a number, not a list of objects"},
      {[&] { f.objects("lo", 4, {"k", "m"}); }, "\r" /* marker: nested context */},
      {[&] { f.object("o", {"k"}); }, "\n"},
      {[&] { f.choice<ContextStatus>("st"); }, "\"st\" is \"OK\", not one of ok, notFound, refused, failed"},
  };
  for (const auto& c : cases) {
    std::string expected = c.detail.empty() ? "" : refused("ctx", c.detail);
    if (c.detail == "\r") expected = refused("ctx lo", "missing field \"m\"");
    if (c.detail == "\n") expected = refused("ctx o", "unknown field \"j\"");
    EXPECT_EQ(refusal(c.read), expected);
  }
}

TEST(WireFields, Base64IsCanonicalAndBoundedBeforeDecoding) {
  struct Case {
    std::string text;
    std::int64_t limit;  // -1: no limit
    std::string bytes;
    std::string detail;
  };
  const Case cases[] = {
      {"AAAA", 3, std::string(3, '\0'), ""},
      {"AAAAAA==", 3, "", "\"d\" is more than 3 bytes"},
      {"AAA=", 3, std::string(2, '\0'), ""},
      {"AAB=", 3, "", "\"d\" is not canonical base64"},
      {"AAA", 6, "", "\"d\" is not canonical base64"},
      {"AAAA\n", 6, "", "\"d\" is not canonical base64"},
      {"", 6, "", ""},
      {"-_8=", -1, "", "\"d\" is not canonical base64"},
      {"aGk=", -1, "hi", ""},
  };
  for (const auto& c : cases) {
    WireValue::Object o;
    o.emplace("d", WireValue(c.text));
    const WireFields f(o, "ctx", {"d"});
    Bytes got;
    const std::string error = refusal([&] { got = c.limit < 0 ? f.base64("d") : f.base64("d", c.limit); });
    EXPECT_EQ(error, c.detail.empty() ? "" : refused("ctx", c.detail)) << c.text;
    if (c.detail.empty()) {
      EXPECT_EQ(asText(got), c.bytes);
    }
  }
  WireValue::Object o;
  o.emplace("d", WireValue(std::int64_t{5}));
  EXPECT_EQ(refusal([&] { WireFields(o, "ctx", {"d"}).base64("d", 3); }), refused("ctx", "\"d\" is a number, not a string"));
}

// ---------------------------------------------------------------------------------------------

TEST(WireCheck, CharacterClasses) {
  struct Case {
    C cls;
    std::string text;
    bool allowed;
  };
  const Case cases[] = {
      {C::identifier, "", true},          {C::identifier, "a-b.c_d", true},    {C::identifier, "a b", false},
      {C::identifier, "\xc3\xa9", false}, {C::word, "", false},                {C::word, "a1", true},
      {C::word, "1a", false},             {C::word, "a_b", false},             {C::visibleASCII, "", true},
      {C::visibleASCII, "a b", false},    {C::visibleASCII, "~", true},        {C::singleLine, "", true},
      {C::singleLine, "a\tb", false},     {C::singleLine, "a\nb", false},      {C::singleLine, "\xc2\x85", false},
      {C::singleLine, "\xe2\x80\xa8", true}, {C::singleLine, "\xf0\x9f\x98\x80", true},
      {C::multiLine, "a\tb\nc\rd", true}, {C::multiLine, std::string(1, '\0'), false}, {C::multiLine, "\x1b", false},
      {C::multiLine, "\x7f", false},      {C::noNUL, "", true},                {C::noNUL, std::string("a\0b", 3), false},
      {C::noNUL, "\x1b\n", true},         {C::environmentName, "", false},     {C::environmentName, "_", true},
      {C::environmentName, "PATH_2", true}, {C::environmentName, "2PATH", false}, {C::environmentName, "A-B", false},
      {C::absolutePath, "", false},       {C::absolutePath, "/", true},        {C::absolutePath, "/a//b/../", true},
      {C::absolutePath, "a", false},      {C::cleanAbsolutePath, "", false},   {C::cleanAbsolutePath, "/", false},
      {C::cleanAbsolutePath, "//a", false}, {C::cleanAbsolutePath, "/a/", false}, {C::cleanAbsolutePath, "/a/./b", false},
      {C::cleanAbsolutePath, "/a/../b", false}, {C::cleanAbsolutePath, "/a/b\x7f", false},
      {C::cleanAbsolutePath, "/a/.b", true}, {C::cleanAbsolutePath, "/a/...", true}, {C::cleanAbsolutePath, "/etc/hosts", true},
      {C::cleanRelativePath, "", false},  {C::cleanRelativePath, "/a", false}, {C::cleanRelativePath, "a/", false},
      {C::cleanRelativePath, "./a", false}, {C::cleanRelativePath, "a//b", false}, {C::cleanRelativePath, "a", true},
      {C::cleanRelativePath, "a/b.c", true}, {C::userName, "", false},         {C::userName, "_x", true},
      {C::userName, "dev-1", true},       {C::userName, "Dev", false},         {C::userName, "-x", false},
      {C::contextId, "", true},           {C::contextId, "-", true},           {C::contextId, "A", false},
      {C::contextId, "_", false},         {C::contextId, "-x", true},          {C::singleLine, "\xff", false},
      {C::noNUL, "\xc3", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WireCheck::allowed(c.text, c.cls), c.allowed) << static_cast<int>(c.cls) << " " << c.text;
}

TEST(WireCheck, ComponentsKeepEmptyParts) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(WireCheck::components("/etc/ssh/sshd_config"), (V{"etc", "ssh", "sshd_config"}));
  EXPECT_EQ(WireCheck::components("/etc"), V{"etc"});
  EXPECT_EQ(WireCheck::components("/"), V{""});
  EXPECT_EQ(WireCheck::components("/a//b/"), (V{"a", "", "b", ""}));
}

TEST(WireCheck, TextRangeCountAndLiteralRefusals) {
  const WireCheck c("ctx");
  std::string twoByte;
  for (int i = 0; i < 64; ++i) twoByte += "\xc3\xa9";
  struct Case {
    std::function<void()> check;
    std::string detail;
  };
  const Case cases[] = {
      {[&] { c.string("", "name", C::identifier, 128, true); }, ""},
      {[&] { c.string("", "name", C::identifier, 128); }, "\"name\" is empty"},
      {[&] { c.string(std::string(129, ' '), "name", C::identifier, 128); }, "\"name\" is 129 bytes, more than 128"},
      {[&] { c.string("a b", "name", C::identifier, 128); }, "\"name\" holds a character it may not hold"},
      {[&] { c.string(twoByte, "name", C::singleLine, 128); }, ""},
      {[&] { c.string(twoByte + "a", "name", C::singleLine, 128); }, "\"name\" is 129 bytes, more than 128"},
      {[&] { c.integer(-2, "index", GuestLimits::stepIndex); }, "\"index\" is -2, outside 0 to 9999"},
      {[&] { c.integer(9999, "index", GuestLimits::stepIndex); }, ""},
      {[&] { c.count(5, "l", 4); }, "\"l\" has more than 4 entries"},
      {[&] { c.count(4, "l", 4); }, ""},
      {[&] { c.literal("tmp", "shareTag", "share"); }, "\"shareTag\" is \"tmp\", not \"share\""},
      {[&] { c.literal("share", "shareTag", "share"); }, ""},
  };
  for (const auto& k : cases) EXPECT_EQ(refusal(k.check), k.detail.empty() ? "" : refused("ctx", k.detail));
}

}  // namespace
}  // namespace nimbar

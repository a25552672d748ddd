#include "kit/guest/wire_json_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/guest/tests/refusal.h"
#include "kit/guest/wire_json.h"

namespace nimbar {
namespace {

using testing::refusal;

WireValue parse(std::string_view bytes) { return WireJSONParser(bytes, "ctx").parseDocument(); }

std::string refusalOf(std::string_view bytes) {
  return refusal([&] { parse(bytes); });
}

std::string refused(std::string_view detail) { return "Refused a vsock message (ctx): " + std::string(detail) + "."; }

WireValue obj(std::initializer_list<std::pair<const std::string, WireValue>> members) {
  return WireValue(WireValue::Object(members));
}
WireValue arr(std::initializer_list<WireValue> elements) { return WireValue(WireValue::Array(elements)); }
WireValue num(std::int64_t n) { return WireValue(n); }

TEST(WireJSONParser, ReadsTheAcceptedSubset) {
  struct Case {
    std::string bytes;
    WireValue value;
  };
  const Case cases[] = {
      {"true", WireValue(true)},
      {"false", WireValue(false)},
      {"null", WireValue()},
      {" \t\r\n0 \n", num(0)},
      {"-0", num(0)},
      {"9007199254740991", num(9007199254740991)},
      {"-9007199254740991", num(-9007199254740991)},
      {"[]", arr({})},
      {"{}", obj({})},
      {"[1, [2], {\"a\": null}]", arr({num(1), arr({num(2)}), obj({{"a", WireValue()}})})},
      {"{\"\": 1}", obj({{"", num(1)}})},
      {R"("a\"\\\/\b\f\n\r\t")", WireValue("a\"\\/\b\f\n\r\t")},
      {R"("\u0041\u00e9\u20AC")", WireValue("A\xc3\xa9\xe2\x82\xac")},
      {R"("\ud83d\ude00")", WireValue("\xf0\x9f\x98\x80")},
      {R"("\u0000")", WireValue(std::string(1, '\0'))},
      {"\"\x7f\xc3\xa9\"", WireValue("\x7f\xc3\xa9")},
      {"\"" + std::string(100, 'x') + "\\n" + std::string(40, 'y') + "\"",
       WireValue(std::string(100, 'x') + "\n" + std::string(40, 'y'))},
      {"[[[[[[[[1]]]]]]]]", arr({arr({arr({arr({arr({arr({arr({arr({num(1)})})})})})})})})},
  };
  for (const auto& c : cases) {
    WireValue got;
    EXPECT_EQ(refusalOf(c.bytes), "") << c.bytes;
    got = parse(c.bytes);
    EXPECT_EQ(got, c.value) << c.bytes;
  }
}

TEST(WireJSONParser, RefusesWithReasonAndOffset) {
  struct Case {
    std::string bytes;
    std::string detail;
  };
  const Case cases[] = {
      {"", "the message ends early at byte 0"},
      {"   ", "the message ends early at byte 3"},
      {"[1,", "the message ends early at byte 3"},
      {"[1", "the message ends early at byte 2"},
      {"{\"a\":1", "the message ends early at byte 6"},
      {"True", "unexpected character at byte 0"},
      {"nul", "unexpected character at byte 0"},
      {"[tru", "unexpected character at byte 1"},
      {"truex", "data after the message at byte 4"},
      {"1 2", "data after the message at byte 2"},
      {"\xef\xbb\xbf{}", "unexpected character at byte 0"},
      {"+1", "unexpected character at byte 0"},
      {".5", "unexpected character at byte 0"},
      {"[1,]", "unexpected character at byte 3"},
      {"{\"a\":1,}", "expected a member name at byte 7"},
      {"{", "expected a member name at byte 1"},
      {"{1:2}", "expected a member name at byte 1"},
      {"{\"a\" 1}", "expected \":\" at byte 5"},
      {"{\"a\"", "expected \":\" at byte 4"},
      {"{\"a\":1 \"b\"}", "expected \",\" or \"}\" at byte 7"},
      {"[1 2]", "expected \",\" or \"]\" at byte 3"},
      {"{\"a\":1,\"a\":[2]}", "duplicate member \"a\" at byte 14"},
      {"{\"caf\xc3\xa9\":1,\"cafe\xcc\x81\":2}", "duplicate member \"cafe\xcc\x81\" at byte 21"},
      {"[[[[[[[[[1]]]]]]]]]", "nesting too deep at byte 8"},
      {"{\"a\":[{\"b\":[{\"c\":[{\"d\":[{}]}]}]}]}", "nesting too deep at byte 24"},
      {"9007199254740992", "a number beyond 2^53 - 1 at byte 0"},
      {"[-9007199254740992]", "a number beyond 2^53 - 1 at byte 1"},
      {"12345678901234567", "a number beyond 2^53 - 1 at byte 0"},
      {"-00000000000000001", "a number with a leading zero at byte 18"},
      {"00", "a number with a leading zero at byte 2"},
      {"-01", "a number with a leading zero at byte 3"},
      {"1.0", "only whole numbers without an exponent are accepted at byte 1"},
      {"1e5", "only whole numbers without an exponent are accepted at byte 1"},
      {"1E5", "only whole numbers without an exponent are accepted at byte 1"},
      {"-", "a number without digits at byte 1"},
      {"-a", "a number without digits at byte 1"},
      {"\"abc", "a string without its closing quote at byte 4"},
      {"\"abc\\", "a string without its closing quote at byte 5"},
      {"\"a\tb\"", "a control character inside a string at byte 2"},
      {"\"" + std::string(40, 'a') + "\n\"", "a control character inside a string at byte 41"},
      {R"("\x")", "an invalid escape at byte 3"},
      {R"("\U0041")", "an invalid escape at byte 3"},
      {R"("\'")", "an invalid escape at byte 3"},
      {R"("\u12")", "an invalid escape at byte 3"},
      {R"("\u12g4")", "an invalid escape at byte 5"},
      {R"("\ud83d")", "an unpaired surrogate escape at byte 7"},
      {R"("\ud83dx")", "an unpaired surrogate escape at byte 7"},
      {R"("\ude00")", "an unpaired surrogate escape at byte 7"},
      {R"("\ud83d\u0041")", "an unpaired surrogate escape at byte 13"},
      {"\"\xc0\xaf\"", "a string that is not valid UTF-8 at byte 4"},
      {"\"\xed\xa0\x80\"", "a string that is not valid UTF-8 at byte 5"},
      {"\"\xf4\x90\x80\x80\"", "a string that is not valid UTF-8 at byte 6"},
      {"\"\xc3\\u00a9\"", "a string that is not valid UTF-8 at byte 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalOf(c.bytes), refused(c.detail)) << c.bytes;
}

TEST(WireJSONParser, CountsValuesUpToTheLimit) {
  const auto listOf = [](int n) {
    std::string s = "[";
    for (int i = 1; i < n; ++i) s += i == 1 ? "0" : ",0";
    return s + "]";
  };
  // The list itself is one value.
  EXPECT_EQ(refusalOf(listOf(100'000)), "");
  const std::string over = listOf(100'001);
  EXPECT_EQ(refusalOf(over), refused("too many values at byte " + std::to_string(over.size() - 2)));
  // Member names do not count.
  EXPECT_EQ(refusalOf("{\"a\":1}"), "");
  WireJSONParser p("{\"a\":[1,2]}", "ctx");
  p.parseDocument();
  EXPECT_EQ(p.valueCount(), 4);
}

TEST(WireJSON, SplitsTheTypeFromTheMembers) {
  const auto m = WireJSON::message(R"({"type":"flush","token":"abc"})", "ctx");
  EXPECT_EQ(m.type, "flush");
  EXPECT_EQ(m.members.size(), 1u);
  struct Case {
    std::string bytes;
    std::string detail;
  };
  const Case cases[] = {
      {"[]", "the message is a list, not an object"},
      {"\"x\"", "the message is a string, not an object"},
      {"5", "the message is a number, not an object"},
      {"{}", "the message has no \"type\""},
      {"{\"type\":5}", "\"type\" is a number, not a string"},
      {"{\"type\":null}", "\"type\" is null, not a string"},
      {"{\"type\":\"x\"", "the message ends early at byte 11"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { WireJSON::message(c.bytes, "ctx"); }), refused(c.detail)) << c.bytes;
}

TEST(WireJSON, QuotesAtMost64ScalarsWithEscapes) {
  EXPECT_EQ(WireJSON::quoted("abc"), "\"abc\"");
  EXPECT_EQ(WireJSON::quoted("a\"b\\c\nd'"), "\"a\\\"b\\\\c\\nd'\"");
  EXPECT_EQ(WireJSON::quoted(std::string(64, 'x')), "\"" + std::string(64, 'x') + "\"");
  EXPECT_EQ(WireJSON::quoted(std::string(70, 'x')), "\"" + std::string(64, 'x') + "\"...");
  std::string accents;
  for (int i = 0; i < 65; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(WireJSON::quoted(accents), "\"" + accents.substr(0, 128) + "\"...");
  EXPECT_EQ(WireJSON::unknownType("Ready", "ctx").message(), refused("unknown message type \"Ready\""));
}

}  // namespace
}  // namespace nimbar

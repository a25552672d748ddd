#include "kit/foundation/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "kit/foundation/json_value_json.h"

namespace nimbar::test {
namespace {

using Kind = JSONValue::Kind;

TEST(JSONValue, ShortFormsBuildEachCase) {
  EXPECT_EQ(JSONValue().kind(), Kind::null);
  EXPECT_EQ(JSONValue(nullptr).kind(), Kind::null);
  EXPECT_EQ(JSONValue(true).boolValue(), true);
  EXPECT_EQ(JSONValue(7).numberValue(), 7.0);
  EXPECT_EQ(JSONValue(std::uint64_t{18446744073709551615ULL}).numberValue(), 18446744073709551616.0);  // nearest
  EXPECT_EQ(JSONValue(0.5).numberValue(), 0.5);
  EXPECT_EQ(*JSONValue("x").stringValue(), "x");
  EXPECT_EQ(JSONValue::array({1, "a", nullptr}).arrayValue()->size(), 3u);

  const auto o = JSONValue::object({{"k", 1}, {"j", 2}, {"k", 3}});
  ASSERT_EQ(o.objectValue()->size(), 2u);
  EXPECT_EQ(o.objectValue()->at("k"), JSONValue(3));  // a repeated key keeps its later value
  EXPECT_EQ(JSONValue::object(std::vector<std::pair<std::string, JSONValue>>{{"k", 1}, {"k", false}}),
            JSONValue::object({{"k", false}}));
}

TEST(JSONValue, ExactlyRefusesIntegersNoDoubleHolds) {
  constexpr std::int64_t two53 = std::int64_t{1} << 53;
  EXPECT_EQ(JSONValue::exactly(two53), JSONValue(9007199254740992.0));
  EXPECT_FALSE(JSONValue::exactly(two53 + 1));
  EXPECT_FALSE(JSONValue::exactly(-two53 - 1));
  EXPECT_TRUE(JSONValue::exactly(std::numeric_limits<std::int64_t>::min()));  // -2^63 is a double
  EXPECT_FALSE(JSONValue::exactly(std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(JSONValue::exactly(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_TRUE(JSONValue::exactly(std::uint64_t{1} << 63));
  EXPECT_TRUE(JSONValue::exactly(std::numeric_limits<std::int32_t>::min()));
}

TEST(JSONValue, EqualityIsStructuralAndHashAgrees) {
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  EXPECT_EQ(std::hash<JSONValue>{}(JSONValue(0.0)), std::hash<JSONValue>{}(JSONValue(-0.0)));
  JSONValue::Object a, b;
  a.emplace("x", 1);
  a.emplace("y", JSONValue::array({true}));
  b.emplace("y", JSONValue::array({true}));
  b.emplace("x", 1.0);
  EXPECT_EQ(JSONValue(a), JSONValue(b));

  const JSONValue distinct[] = {JSONValue(), JSONValue(false), JSONValue(0), JSONValue("0"), JSONValue("false"),
                                JSONValue::array({}), JSONValue::object({}), JSONValue::array({0}),
                                JSONValue::object({{"0", 0}}), JSONValue::array({JSONValue::array({})})};
  std::unordered_set<JSONValue> set(std::begin(distinct), std::end(distinct));
  EXPECT_EQ(set.size(), std::size(distinct));
  for (std::size_t i = 0; i < std::size(distinct); ++i)
    for (std::size_t j = 0; j < std::size(distinct); ++j) EXPECT_EQ(distinct[i] == distinct[j], i == j) << i << " " << j;
  EXPECT_TRUE(set.contains(JSONValue(-0.0)));
}

struct Holder {
  JSONValue value;
  std::optional<JSONValue> extra;
  bool operator==(const Holder&) const = default;
};
constexpr auto recordOf(std::type_identity<Holder>) {
  return codec::record<Holder>(codec::kPlainRules, codec::field("extra", &Holder::extra), codec::field("value", &Holder::value));
}

TEST(JSONValue, IsARecordField) {
  const auto h = decodeJSON<Holder>(R"({"value":{"a":[1,2.5,"t",null,false,{}],"b":9007199254740992}})");
  EXPECT_EQ(h.value, JSONValue::object({{"a", JSONValue::array({1, 2.5, "t", nullptr, false, JSONValue::object({})})},
                                        {"b", 9007199254740992.0}}));
  EXPECT_EQ(encodeJSON(h), R"({"value":{"a":[1,2.5,"t",null,false,{}],"b":9007199254740992}})");
  EXPECT_EQ(encodeJSON(Holder{JSONValue(-0.0), JSONValue(1e300)}), R"({"extra":1e+300,"value":0})");

  // Text is read like any JSON text: an integer no double holds becomes the nearest double, so
  // the canonical text of a large double reads back as that double.
  EXPECT_EQ(decodeJSON<Holder>(R"({"value":{"a":[0,9007199254740993]}})").value,
            JSONValue::object({{"a", JSONValue::array({0, 9007199254740992.0})}}));
  EXPECT_EQ(decodeJSON<Holder>(R"({"value":88888800000000050})").value, JSONValue(88888800000000050.0));
  EXPECT_EQ(decodeJSON<Holder>(R"({"value":18446744073709551615})").value, JSONValue(18446744073709551616.0));
  codec::Reader reader;
  try {
    jsonValueFromTree(parseJSON(R"({"a":[0,9007199254740993]})"), reader, JSONValue::Integers::exact);
    FAIL();
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(e.failure(), codec::DecodeFailure::dataCorrupted);
    EXPECT_EQ(e.pathText(), "a/1");
    EXPECT_EQ(e.description(), "The integer 9007199254740993 has no exact JSON number (RFC 8785 uses doubles).");
  }
  EXPECT_THROW(encodeJSON(Holder{JSONValue::array({std::nan("")}), std::nullopt}), codec::EncodeError);
  EXPECT_THROW(encodeJSON(Holder{JSONValue::object({{"\xff", 1}}), std::nullopt}), codec::EncodeError);
}

// Text read straight to a value must give what the parsed tree gives, and fail as parseJSON fails.
TEST(JSONValue, ReadsTextAsTheParsedTreeDoes) {
  const char* texts[] = {
      "null", "true", "-0", "1.5e300", "18446744073709551615", "-9223372036854775808", "\"a\\u00e9\"",
      "[]", "[[]]", "[ 1 , [2,[3, []]], {\"k\":[4,5]} ,\"],[\" ]", R"({"b":1,"a":{"c":[true,null]},"b":2})",
      R"([{"x":[1,2,3]},[],[[],[7]],"\"[,]"])", " {\n} ",
  };
  for (const char* text : texts) {
    codec::Reader reader;
    const auto fromTree = jsonValueFromTree(parseJSON(text), reader, JSONValue::Integers::nearest);
    EXPECT_EQ(decodeJSON<JSONValue>(text), fromTree) << text;
    EXPECT_EQ(decodeJSON<JSONValue>(text).hash(), fromTree.hash()) << text;
  }
  EXPECT_EQ(*decodeJSON<JSONValue>(R"({"b":1,"b":2})").objectValue()->at("b").numberValue(), 2);
  EXPECT_EQ(decodeJSON<JSONValue>("[1,[2,3],[]]").arrayValue()->capacity(), 3u);

  const char* bad[] = {"", "[1,]", "[1 2]", "{\"a\"}", "\"\xff\"", "1e400", "[1]x", "[[[1]]]"};
  for (const char* text : bad) {
    std::string expected;
    try {
      (void)parseJSON(text, 2);
    } catch (const codec::DecodeError& e) {
      expected = e.description();
    }
    ASSERT_FALSE(expected.empty()) << text;
    try {
      (void)decodeJSON<JSONValue>(text, 2);
      ADD_FAILURE() << text;
    } catch (const codec::DecodeError& e) {
      EXPECT_EQ(e.description(), expected) << text;
      EXPECT_TRUE(e.path().empty());
    }
  }
}

TEST(JSONValue, CopiesAreDeepAndMovesLeaveNull) {
  JSONValue a = JSONValue::object({{"k", JSONValue::array({"x", 1})}});
  JSONValue b = a;
  b.objectValue()->at("k").arrayValue()->push_back(2);
  EXPECT_EQ(a.objectValue()->at("k").arrayValue()->size(), 2u);
  JSONValue c = std::move(b);
  EXPECT_TRUE(b.isNull());
  a = c;
  EXPECT_EQ(a, c);
  EXPECT_EQ(sizeof(JSONValue), 16u);
}

}  // namespace
}  // namespace nimbar::test

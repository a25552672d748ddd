#include "kit/codec/record_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/codec/testing.h"

namespace nimbar::test {
namespace {

RecordJSON parse(std::string_view text) { return decodeJSON<RecordJSON>(text); }

TEST(RecordJSON, ReadsEachKindAsItsOwnCase) {
  struct Case {
    std::string_view text;
    std::size_t index;  // position of the case in RecordJSON::Value
  };
  const Case cases[] = {
      {"true", 0},     {"42", 1},    {"-7", 1},   {"9223372036854775807", 1}, {"-9223372036854775808", 1},
      {"9223372036854775808", 2},    {"2.5", 2},  {"1.0", 2},                 {"1e2", 2},
      {"\"42\"", 3},   {"[]", 4},    {"{}", 5},   {"null", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).value().index(), c.index) << c.text;
  EXPECT_EQ(*parse("-9223372036854775808").asInt(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*parse("9223372036854775808").asDouble(), 9223372036854775808.0);
}

TEST(RecordJSON, EqualityKeepsIntegersApartAndAgreesWithTheHash) {
  const double nan = std::nan("");
  using Case = codec::testing::EqualityCase<RecordJSON>;
  const Case cases[] = {
      {"zero and negative zero", RecordJSON(0.0), RecordJSON(-0.0), true},
      {"negative zero deep inside", parse(R"({"a":[{"b":0.0}]})"), RecordJSON(RecordJSON::Object{{"a", RecordJSON::Array{RecordJSON::Object{{"b", -0.0}}}}}), true},
      {"member order", parse(R"({"a":1,"b":[true,null]})"), parse(R"({"b":[true,null],"a":1})"), true},
      {"nested member order", parse(R"({"x":{"p":1,"q":2}})"), parse(R"({"x":{"q":2,"p":1}})"), true},
      {"bytes that are not UTF-8", RecordJSON(std::string("\xff\xfe")), RecordJSON(std::string("\xff\xfe")), true},
      {"integer and whole double", RecordJSON(1), RecordJSON(1.0), false},
      {"zero integer and zero double", RecordJSON(0), RecordJSON(-0.0), false},
      {"NaN and NaN", RecordJSON(nan), RecordJSON(nan), false},
      {"NaN inside a list", RecordJSON(RecordJSON::Array{nan}), RecordJSON(RecordJSON::Array{nan}), false},
      {"text and number", RecordJSON("1"), RecordJSON(1), false},
      {"element order", parse("[1,2]"), parse("[2,1]"), false},
      {"list length", parse("[1]"), parse("[1,1]"), false},
      {"null and false", RecordJSON(nullptr), RecordJSON(false), false},
      // Open values compare text by bytes: the composed and decomposed forms of é stay apart.
      {"composed and decomposed text", RecordJSON("\u00e9"), RecordJSON("e\u0301"), false},
  };
  EXPECT_EQ(codec::testing::equalityFaults<RecordJSON>(cases), std::vector<std::string>{});
}

TEST(RecordJSON, RoundTripsNestedValues) {
  const std::string text = R"({"a":[1,-2.5,"x",{"n":null}],"b":false,"c":9007199254740993})";
  const auto v = parse(text);
  EXPECT_EQ(encodeJSON(v), text);
  EXPECT_EQ(parse(encodeJSON(v)), v);
  // A whole double written without a fraction reads back as an int.
  EXPECT_EQ(parse(encodeJSON(RecordJSON(RecordJSON::Array{RecordJSON(3.0)}))), parse("[3.0]"));
}

TEST(RecordJSON, RefusesToWriteNonFiniteNumbers) {
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::nan("")}) {
    const RecordJSON v(RecordJSON::Object{{"x", RecordJSON(RecordJSON::Array{RecordJSON(d)})}});
    EXPECT_THROW(encodeJSON(v), codec::EncodeError);
  }
  EXPECT_THROW(encodeJSON(RecordJSON(std::string("\xff"))), codec::EncodeError);
}

TEST(RecordJSON, MemberLooksUpObjectsOnly) {
  const auto v = parse(R"({"k":"v"})");
  ASSERT_NE(v.member("k"), nullptr);
  EXPECT_EQ(*v.member("k")->asString(), "v");
  EXPECT_EQ(v.member("missing"), nullptr);
  EXPECT_EQ(parse(R"(["k"])").member("k"), nullptr);
}

}  // namespace
}  // namespace nimbar::test

#include "kit/config/config_agent.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace nimbar::test {
namespace {

TEST(ConfigOpenObject, KeepsEveryMemberNullsIncluded) {
  const auto text = R"({"a":[1,{"b":[true,null]}],"c":null,"n":1.5,"s":"3","z":{}})";
  const auto o = decodeJSON<ConfigOpenObject>(text);
  ASSERT_EQ(o.members.size(), 5u);
  EXPECT_TRUE(o.members.at("c").isNull());
  EXPECT_EQ(o.members.at("s"), JSONValue("3"));  // a text stays a text
  EXPECT_EQ(encodeJSON(o), text);
  EXPECT_EQ(decodeJSON<ConfigOpenObject>("{}"), ConfigOpenObject{});
  EXPECT_EQ(encodeJSON(ConfigOpenObject{}), "{}");
}

TEST(ConfigOpenObject, NumbersAreDoublesAndBooleansStayApart) {
  const auto three = decodeJSON<ConfigOpenObject>(R"({"n":3})");
  EXPECT_EQ(three, decodeJSON<ConfigOpenObject>(R"({"n":3.0})"));
  EXPECT_EQ(three.hash(), decodeJSON<ConfigOpenObject>(R"({"n":3.0})").hash());
  EXPECT_NE(three, decodeJSON<ConfigOpenObject>(R"({"n":"3"})"));
  EXPECT_EQ(decodeJSON<ConfigOpenObject>(R"({"flag":1})").members.at("flag").kind(), JSONValue::Kind::number);
  EXPECT_EQ(decodeJSON<ConfigOpenObject>(R"({"flag":true})").members.at("flag").kind(), JSONValue::Kind::boolean);
  // Whole numbers beyond 2^53 round to the nearest double instead of failing.
  const auto big = decodeJSON<ConfigOpenObject>(R"({"n":18446744073709551615,"m":9007199254740993})");
  EXPECT_EQ(big.members.at("n"), JSONValue(18446744073709551616.0));
  EXPECT_EQ(big.members.at("m"), JSONValue(9007199254740992.0));
  EXPECT_EQ(decodeJSON<ConfigOpenObject>(encodeJSON(big)), big);
}

TEST(ConfigOpenObject, InsertionOrderDoesNotMatter) {
  ConfigOpenObject a, b;
  a.members.emplace("b", 1);
  a.members.emplace("a", JSONValue::object({{"y", 1}, {"x", 2}}));
  b.members.emplace("a", JSONValue::object({{"x", 2}, {"y", 1}}));
  b.members.emplace("b", 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<ConfigOpenObject>{}(a), std::hash<ConfigOpenObject>{}(b));
  EXPECT_EQ(encodeJSON(a), R"({"a":{"x":2,"y":1},"b":1})");
}

TEST(ConfigAgent, DecodesItsSixMembers) {
  const auto a = decodeJSON<ConfigAgent>(R"({"kind":"Agent","schema":1,"name":"ignored"})");
  EXPECT_EQ(a, (ConfigAgent{.kind = "Agent", .schema = 1}));
  EXPECT_EQ(encodeJSON(a), R"({"kind":"Agent","schema":1})");

  const auto d = decodeJSON<ConfigAgent>(R"({"definition":{"a":{"b":"x"},"c":null},"baseImage":{},"kind":"Global"})");
  ASSERT_TRUE(d.definition);
  EXPECT_EQ(d.definition->members.size(), 2u);
  EXPECT_TRUE(d.definition->members.at("c").isNull());
  EXPECT_EQ(d.baseImage, ConfigAgent::BaseImage{});
  EXPECT_EQ(d.kind, "Global");
  EXPECT_NE(d, (ConfigAgent{.definition = d.definition, .kind = "Global"}));
  EXPECT_FALSE(decodeJSON<ConfigAgent>(R"({"definition":null})").definition);

  const std::unordered_set<ConfigAgent, RecordHash> set{d, decodeJSON<ConfigAgent>(encodeJSON(d))};
  EXPECT_EQ(set.size(), 1u);

  const struct {
    const char* json;
    codec::DecodeFailure failure;
    const char* path;
  } failures[] = {
      {R"({"definition":"x"})", codec::DecodeFailure::typeMismatch, "definition"},
      {R"({"definition":[]})", codec::DecodeFailure::typeMismatch, "definition"},
      {R"({"baseImage":{"version":"2"}})", codec::DecodeFailure::typeMismatch, "baseImage/version"},
      {R"({"run":{"network":{"mode":"OPEN"}}})", codec::DecodeFailure::dataCorrupted, "run/network/mode"},
  };
  for (const auto& f : failures) {
    try {
      (void)decodeJSON<ConfigAgent>(f.json);
      ADD_FAILURE() << f.json;
    } catch (const codec::DecodeError& e) {
      EXPECT_EQ(e.failure(), f.failure) << f.json;
      EXPECT_EQ(e.pathText(), f.path) << f.json;
    }
  }
}

}  // namespace
}  // namespace nimbar::test

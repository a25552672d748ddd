#include "config/model/value_origin.h"

#include <gtest/gtest.h>

#include "config/model/value_origin_json.h"

namespace nimbar::config {
namespace {

const ValueOrigin kGlobal{ConfigLevel::global, SourceMark("g.yaml", 2, 5), SourceMark("g.yaml", 2, 3), std::nullopt};

TEST(ValueOrigin, JSONFormWritesOnlyWhatIsPresent) {
  const ValueOrigin bare{ConfigLevel::run, SourceMark("r", 1, 2), std::nullopt, std::nullopt};
  EXPECT_EQ(encodeJSON(bare), R"({"level":"run","mark":{"column":2,"file":"r","line":1}})");
  EXPECT_EQ(decodeJSON<ValueOrigin>(encodeJSON(bare)), bare);
  const ValueOrigin full{ConfigLevel::projectAgent, SourceMark("p", 1, 2), SourceMark("p", 1, 1), SecurityProfile::openNetwork};
  EXPECT_EQ(decodeJSON<ValueOrigin>(encodeJSON(full)), full);
  EXPECT_EQ(decodeJSON<ValueOrigin>(R"({"level":"run","mark":{"column":2,"file":"r","line":1},"keyMark":null,"profile":null,"x":1})"), bare);
  for (const auto* bad : {R"({"level":"Run","mark":{"column":2,"file":"r","line":1}})",
                          R"({"level":"run","mark":{"column":2,"file":"r","line":1},"profile":"loose"})",
                          R"({"mark":{"column":2,"file":"r","line":1}})", R"({"level":"run"})"})
    EXPECT_THROW(decodeJSON<ValueOrigin>(bad), codec::DecodeError) << bad;
}

TEST(ValueOrigin, EqualityAndHashCoverPresence) {
  ValueOrigin noKey = kGlobal;
  noKey.keyMark.reset();
  EXPECT_NE(noKey, kGlobal);
  EXPECT_EQ(std::hash<ValueOrigin>{}(kGlobal), std::hash<ValueOrigin>{}(ValueOrigin(kGlobal)));
  const KeyOrigin a{kGlobal, {OverriddenValue{noKey, ConfigNode::integer(1, {})}, OverriddenValue{kGlobal, ConfigNode::integer(2, {})}}, std::nullopt};
  KeyOrigin b = a;
  std::swap(b.overridden[0], b.overridden[1]);
  EXPECT_NE(a, b);
}

TEST(EffectiveOrigins, KeepsTheFirstAccountOfEachPathInArrivalOrder) {
  const EffectiveOrigins empty;
  EXPECT_EQ(empty.count(), 0u);
  EXPECT_TRUE(empty.all().empty());
  EXPECT_EQ(empty["run"], nullptr);

  const KeyOrigin first{kGlobal, {}, std::nullopt};
  KeyOrigin second = first;
  second.origin.level = ConfigLevel::run;
  const EffectiveOrigins origins({{KeyPath::parse("b"), first}, {KeyPath::parse("a[0]"), first}, {KeyPath::parse("b"), second}});
  EXPECT_EQ(origins.count(), 2u);
  EXPECT_EQ(origins.paths(), (std::vector<KeyPath>{KeyPath::parse("b"), KeyPath::parse("a[0]")}));
  EXPECT_EQ(origins["b"]->level(), ConfigLevel::global);
  EXPECT_EQ(origins["a[0]"], origins[KeyPath::parse("a[0]")]);
  EXPECT_EQ(origins["a[0"], nullptr);  // no key path: nothing, no error
  const EffectiveOrigins reordered({{KeyPath::parse("a[0]"), first}, {KeyPath::parse("b"), first}});
  EXPECT_FALSE(origins == reordered);
  EXPECT_TRUE(origins == EffectiveOrigins(origins.all()));
}

}  // namespace
}  // namespace nimbar::config

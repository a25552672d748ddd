#include "config/model/config_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "config/model/config_document.h"
#include "config/model/source_mark_json.h"
#include "config/model/testing/tree_literal.h"
#include "kit/foundation/content_hash.h"

namespace nimbar::config {
namespace {

using testing::treeFromJSON;
using K = ConfigNode::Kind;

const SourceMark kAt("f.yaml", 1, 1);

TEST(ConfigNode, TypedAccessorsAnswerOnlyForTheirOwnCase) {
  constexpr double kTwo63 = 9223372036854775808.0;
  const struct {
    ConfigNode node;
    std::optional<std::int64_t> intValue, whole;
    std::optional<double> dbl;
    std::string_view description;
  } cases[] = {
      {ConfigNode::integer(3, kAt), 3, 3, 3.0, "an integer"},
      {ConfigNode::integer(INT64_MIN, kAt), INT64_MIN, INT64_MIN, -kTwo63, "an integer"},
      {ConfigNode::floating(3.0, kAt), {}, 3, 3.0, "a number"},
      {ConfigNode::floating(2.5, kAt), {}, {}, 2.5, "a number"},
      {ConfigNode::floating(-0.0, kAt), {}, 0, -0.0, "a number"},
      {ConfigNode::floating(kTwo63, kAt), {}, {}, kTwo63, "a number"},
      {ConfigNode::floating(-kTwo63, kAt), {}, INT64_MIN, -kTwo63, "a number"},
      {ConfigNode::floating(std::nextafter(-kTwo63, -1e300), kAt), {}, {}, std::nextafter(-kTwo63, -1e300), "a number"},
      {ConfigNode::floating(std::nextafter(kTwo63, 0.0), kAt), {}, 9223372036854774784, std::nextafter(kTwo63, 0.0), "a number"},
      {ConfigNode::floating(1e300, kAt), {}, {}, 1e300, "a number"},
      {ConfigNode::floating(std::numeric_limits<double>::infinity(), kAt), {}, {}, std::numeric_limits<double>::infinity(), "a number"},
      {ConfigNode::floating(-std::numeric_limits<double>::infinity(), kAt), {}, {}, -std::numeric_limits<double>::infinity(), "a number"},
      {ConfigNode::string("3", kAt), {}, {}, {}, "a string"},
      {ConfigNode::boolean(true, kAt), {}, {}, {}, "a boolean"},
      {ConfigNode::null(kAt), {}, {}, {}, "null"},
      {ConfigNode::sequence({}, kAt), {}, {}, {}, "a sequence"},
      {ConfigNode::mapping({}, kAt), {}, {}, {}, "a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(c.node.intValue(), c.intValue);
    EXPECT_EQ(c.node.wholeNumber(), c.whole);
    EXPECT_EQ(c.node.doubleValue(), c.dbl);
    EXPECT_EQ(c.node.typeDescription(), c.description);
    EXPECT_EQ(c.node.isNull(), c.node.kind() == K::null);
    EXPECT_EQ(c.node.boolValue().has_value(), c.node.kind() == K::boolean);
    EXPECT_EQ(c.node.stringValue() != nullptr, c.node.kind() == K::string);
    EXPECT_EQ(c.node.sequence() != nullptr, c.node.kind() == K::sequence);
    EXPECT_EQ(c.node.entries() != nullptr, c.node.kind() == K::mapping);
    EXPECT_TRUE(c.node.keys().empty());
  }
  const auto nan = ConfigNode::floating(std::nan(""), kAt);
  EXPECT_EQ(nan.wholeNumber(), std::nullopt);
  EXPECT_NE(nan, nan);  // NaN equals nothing, itself included
  EXPECT_FALSE(nan.isEqualIgnoringMarks(nan));
  EXPECT_EQ(ConfigNode::floating(0.0, kAt), ConfigNode::floating(-0.0, kAt));
}

TEST(ConfigNode, KindsNeverMeetAcrossCases) {
  const auto one = ConfigNode::integer(1, kAt);
  const auto oneFloat = ConfigNode::floating(1.0, kAt);
  EXPECT_NE(one, oneFloat);
  EXPECT_FALSE(one.isEqualIgnoringMarks(oneFloat));
  EXPECT_NE(ConfigNode::string("1", kAt), one);
  EXPECT_NE(ConfigNode::null(kAt), ConfigNode::mapping({}, kAt));
  EXPECT_NE(ConfigNode::sequence({}, kAt), ConfigNode::mapping({}, kAt));
}

TEST(ConfigNode, TextsAndKeysCompareByCanonicalEquivalence) {
  const std::string composed = "caf\xC3\xA9";
  const std::string decomposed = "cafe\xCC\x81";
  EXPECT_EQ(ConfigNode::string(composed, kAt), ConfigNode::string(decomposed, kAt));
  const auto tree = ConfigNode::mapping({{decomposed, kAt, ConfigNode::integer(1, kAt)}}, kAt);
  ASSERT_NE(tree[composed], nullptr);
  EXPECT_EQ(tree[composed]->intValue(), 1);
  EXPECT_EQ(tree.node(KeyPath::keys({composed}))->intValue(), 1);
  EXPECT_EQ(tree["Caf\xC3\xA9"], nullptr);  // no case folding
  EXPECT_EQ(tree[composed + " "], nullptr);  // no trimming
}

TEST(ConfigNode, LookupsTakeTheFirstOfRepeatedKeysAndWalkVisitsBoth) {
  const auto tree = treeFromJSON(R"({"a": [10, 20], "b": null})");
  const auto twice = ConfigNode::mapping({{"a", SourceMark("f", 1, 1), ConfigNode::integer(1, kAt)},
                                          {"a", SourceMark("f", 2, 1), ConfigNode::integer(2, kAt)}},
                                         kAt);
  EXPECT_EQ(twice["a"]->intValue(), 1);
  EXPECT_EQ(twice.entry("a")->keyMark.line, 1);
  EXPECT_EQ(twice.locate(KeyPath::keys({"a"}))->node.intValue(), 1);
  EXPECT_EQ(twice.keys(), (std::vector<std::string>{"a", "a"}));
  std::vector<std::string> visits;
  twice.walk([&](const KeyPath& path, const ConfigNode&, const SourceMark*) { visits.push_back(path.description()); });
  EXPECT_EQ(visits, (std::vector<std::string>{"", "a", "a"}));

  visits.clear();
  std::vector<bool> keyMarks;
  tree.walk([&](const KeyPath& path, const ConfigNode&, const SourceMark* keyMark) {
    visits.push_back(path.description());
    keyMarks.push_back(keyMark != nullptr);
  });
  EXPECT_EQ(visits, (std::vector<std::string>{"", "a", "a[0]", "a[1]", "b"}));
  EXPECT_EQ(keyMarks, (std::vector<bool>{false, true, false, false, true}));
}

TEST(ConfigNode, LocateFollowsTheWholePathOrNothing) {
  const auto tree = treeFromJSON(R"({"a": ["x"], "m": {"k": 1}})");
  const auto seq = *tree["a"];
  ASSERT_NE(seq.at(0), nullptr);
  EXPECT_EQ(*seq.at(0)->stringValue(), "x");
  EXPECT_EQ(seq.at(-1), nullptr);
  EXPECT_EQ(seq.at(1), nullptr);
  EXPECT_EQ(seq["0"], nullptr);
  EXPECT_EQ(tree["m"]->at(0), nullptr);

  const auto root = tree.locate(KeyPath());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->node, tree);
  EXPECT_FALSE(root->keyMark);
  EXPECT_EQ(tree.locateNearest(KeyPath()).matched, 0u);

  const auto item = tree.locate(KeyPath::parse("a[0]"));
  ASSERT_TRUE(item);
  EXPECT_EQ(*item->node.stringValue(), "x");
  EXPECT_FALSE(item->keyMark);  // an index step leaves no key mark

  const auto list = tree.locate(KeyPath::parse("a"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->keyMark, SourceMark("test.yaml", 1, 1));
  EXPECT_EQ(list->valueMark(), SourceMark("test.yaml", 2, 5));

  EXPECT_FALSE(tree.locate(KeyPath::parse("a[1]")));
  EXPECT_FALSE(tree.locate(KeyPath::parse("a.b")));
  EXPECT_EQ(tree.node(KeyPath::parse("a.b")), nullptr);
  EXPECT_EQ(tree.markAt(KeyPath::parse("m.k")), SourceMark("test.yaml", 4, 6));
  const auto nearest = tree.locateNearest(KeyPath::parse("a[1]"));
  EXPECT_EQ(nearest.matched, 1u);
  EXPECT_EQ(nearest.located, *list);
}

TEST(ConfigNode, EqualityIgnoringMarksKeepsOrderAndShape) {
  const auto a = treeFromJSON(R"({"x": 1, "y": [true, "s"]})", "one.yaml");
  const auto b = treeFromJSON(R"({"x": 1, "y": [true, "s"]})", "two.yaml");
  const auto swapped = treeFromJSON(R"({"y": [true, "s"], "x": 1})", "one.yaml");
  EXPECT_TRUE(a.isEqualIgnoringMarks(b));
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.isEqualIgnoringMarks(swapped));
  EXPECT_NE(a, swapped);
  EXPECT_EQ(a, treeFromJSON(R"({"x": 1, "y": [true, "s"]})", "one.yaml"));
}

TEST(ConfigNode, CopiesShareStorageAndSurviveTheOriginal) {
  std::optional<ConfigNode> original = treeFromJSON(R"({"list": [1, 2, 3], "m": {"k": "v"}})");
  const ConfigNode copy = *original;
  EXPECT_EQ(copy.entries(), original->entries());  // one storage for both
  original.reset();
  EXPECT_EQ(copy.node(KeyPath::parse("list[2]"))->intValue(), 3);
  // Readers on several threads see the same shared tree.
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, tree = copy] {
      for (int i = 0; i < 200; ++i) found += tree.node(KeyPath::parse("m.k")) != nullptr;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(found, 800);
}

TEST(SourceMark, PrintsAndReadsItsJSONForm) {
  const SourceMark mark("config.yaml", 3, 7);
  EXPECT_EQ(mark.description(), "config.yaml:3:7");
  EXPECT_EQ(encodeJSON(mark), R"({"column":7,"file":"config.yaml","line":3})");
  EXPECT_EQ(decodeJSON<SourceMark>(encodeJSON(mark)), mark);
  EXPECT_EQ(decodeJSON<SourceMark>(R"({"file":"a","line":1,"column":2,"other":true})"), SourceMark("a", 1, 2));
  EXPECT_THROW(decodeJSON<SourceMark>(R"({"file":"a","line":1})"), codec::DecodeError);
  EXPECT_THROW(decodeJSON<SourceMark>(R"({"file":"a","line":"1","column":2})"), codec::DecodeError);
  EXPECT_EQ(std::hash<SourceMark>{}(mark), std::hash<SourceMark>{}(SourceMark("config.yaml", 3, 7)));
}

TEST(ConfigDocument, HashesTheExactBytes) {
  const auto root = treeFromJSON(R"({"a": 1})");
  const auto doc = ConfigDocument::fromRawText("/p/config.yaml", root, "\xEF\xBB\xBF" "a: 1\n");
  EXPECT_EQ(doc.textHash(), ContentHash::sha256Hex(std::string_view("\xEF\xBB\xBF" "a: 1\n")));
  EXPECT_EQ(ConfigDocument::fromRawText("/p/e.yaml", root, "").textHash(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(doc, ConfigDocument::fromRawText("/p/config.yaml", root, "\xEF\xBB\xBF" "a: 1\n"));
  EXPECT_NE(doc, ConfigDocument::fromRawText("/q/config.yaml", root, "\xEF\xBB\xBF" "a: 1\n"));
  EXPECT_EQ(doc.node(KeyPath::keys({"a"}))->intValue(), 1);
  EXPECT_EQ(ConfigDocument::maximumFileBytes, 1048576);
}

TEST(ConfigDocumentDeathTest, RefusesAHashThatIsNotLowercaseHex) {
  EXPECT_DEATH(ConfigDocument("f", ConfigNode(), std::string(64, 'A')), "textHash must be 64 lowercase hex characters");
}

}  // namespace
}  // namespace nimbar::config

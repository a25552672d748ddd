#include "config/model/testing/tree_literal.h"

#include <gtest/gtest.h>

namespace nimbar::config {
namespace {

TEST(TreeLiteral, MarksOneKeyOrItemPerLineTwoSpacesALevel) {
  const auto tree = testing::treeFromJSON(R"({"run": {"network": {"mode": "open", "deny": ["a", "b"], "empty": []}}, "n": 1.5})");
  EXPECT_EQ(tree.mark(), SourceMark("test.yaml", 1, 1));
  EXPECT_EQ(tree.locate(KeyPath::parse("run.network.mode"))->keyMark, SourceMark("test.yaml", 3, 5));
  EXPECT_EQ(tree.markAt(KeyPath::parse("run.network.mode")), SourceMark("test.yaml", 3, 11));
  EXPECT_EQ(tree.markAt(KeyPath::parse("run.network.deny[1]")), SourceMark("test.yaml", 6, 9));
  EXPECT_EQ(tree.markAt(KeyPath::parse("run.network.empty")), SourceMark("test.yaml", 7, 12));
  EXPECT_EQ(tree.node(KeyPath::parse("n"))->kind(), ConfigNode::Kind::floating);
  EXPECT_EQ(testing::renderFromMarks(tree),
            "run:\n"
            "  network:\n"
            "    mode: \"open\"\n"
            "    deny:\n"
            "      - \"a\"\n"
            "      - \"b\"\n"
            "    empty: []\n"
            "n: 1.5\n");
}

}  // namespace
}  // namespace nimbar::config

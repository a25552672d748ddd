#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/memory/memory_limits.h"
#include "kit/memory/tests/memory_test_support.h"

namespace nimbar::test {
namespace {

TEST(MemoryLimits, NotebookFileNames) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"a.md", true},
      {".md", false},
      {"..md", false},
      {".a.md", false},
      {std::string(125, 'x') + ".md", true},  // 128 bytes
      {std::string(126, 'x') + ".md", false},  // 129 bytes
      {"Notes.MD", false},
      {"notes.mdx", false},
      {"my notes.md", false},
      {"a/b.md", false},
      {"b.txt", false},
      {"\xC3\xBC.md", false},
      {"release_2-notes.md", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryLimits::isNotebookFileName(c.name), c.ok) << c.name;
}

TEST(MemoryLimits, MemoryPaths) {
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"", false},
      {"/memory/a.md", false},
      {"memory/a.md", true},
      {".claude/x", true},
      {"a b/\xC3\xBC.md", true},
      {"a/.../b", true},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {"a\tb", false},
      {"a\x7F" "b", false},
      {std::string("a\0b", 3), false},
      {std::string(1024, 'p'), true},
      {std::string(1025, 'p'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryLimits::isMemoryPath(c.path), c.ok) << c.path;
}

TEST(MemoryLimits, MemberAgents) {
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"*", true}, {"claude-code", true}, {"Claude", false}, {"-x", false}, {"1agent", false},
      {"", false}, {"**", false}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryLimits::isMemberAgent(c.id), c.ok) << c.id;
}

TEST(MemoryLimits, ProjectRootsRefuseWithTheMemoryError) {
  const struct {
    std::string root;
    bool ok;
  } cases[] = {
      {"/", true},
      {"/" + std::string(1023, 'r'), true},
      {"/" + std::string(1024, 'r'), false},
      {"relative/p", false},
      {"", false},
      {std::string("/a\0b", 4), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { MemoryLimits::checkProjectRoot(c.root); }), c.ok ? "" : kNotValid) << c.root.size();
}

TEST(MemoryLimits, Notes) {
  EXPECT_TRUE(MemoryLimits::checkNotes({}));
  EXPECT_TRUE(MemoryLimits::checkNotes(std::vector<std::string>(64, std::string(512, 'n'))));
  EXPECT_FALSE(MemoryLimits::checkNotes(std::vector<std::string>(65, "n")));
  EXPECT_FALSE(MemoryLimits::checkNotes({"ok", std::string(513, 'n')}));
}

}  // namespace
}  // namespace nimbar::test

#include "kit/foundation/path_parts.h"

#include <gtest/gtest.h>

namespace nimbar::test {
namespace {

TEST(PathParts, EveryPartMustNameAnEntry) {
  const std::pair<std::string_view, bool> cases[] = {
      {"a", true},        {"a/b.c/d", true},  {"...", true},    {".a/..b", true},  {"a b/ü", true},
      {"", false},        {"/a", false},      {"a/", false},    {"a//b", false},   {".", false},
      {"..", false},      {"a/./b", false},   {"a/../b", false}, {"a/..", false},  {"/", false},
  };
  for (const auto& [path, named] : cases) EXPECT_EQ(hasOnlyNamedParts(path), named) << path;
}

TEST(PathParts, StandardisesByText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/"},          {"/a/b/", "/a/b"},   {"/a/./b", "/a/b"},  {"/x/../y", "/y"},    {"/a//b", "/a/b"},
      {"/..", "/"},        {"/../a", "/a"},     {"/a/b/..", "/a"},   {"/a/b/../..", "/"},  {"/a/.", "/a"},
      {"a/../..", ".."},   {"a/..", ""},        {"a/./b/", "a/b"},   {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const auto& [path, standard] : cases) EXPECT_EQ(standardizedPath(path), standard) << path;
}

}  // namespace
}  // namespace nimbar::test

#include "kit/vocab/shell_limits.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::test {
namespace {

TEST(ShellLimits, SizeOutsideTheRangeIsRefusedWithItsSentence) {
  const NimbarError refused(NimbarError::Code::invalidState,
                            "A shell terminal needs 1 to 1000 rows and 1 to 1000 columns.");
  const struct {
    std::int64_t rows, columns;
    bool passes;
  } cases[] = {{1, 1, true},     {1000, 1000, true}, {1, 1000, true},   {0, 80, false},
               {24, 1001, false}, {1001, 1, false},  {-1, -1, false},  {24, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.columns));
    try {
      ShellLimits::checkSize(c.rows, c.columns);
      EXPECT_TRUE(c.passes);
    } catch (const NimbarError& e) {
      EXPECT_FALSE(c.passes);
      EXPECT_EQ(e, refused);
    }
  }
}

}  // namespace
}  // namespace nimbar::test

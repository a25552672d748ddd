#include "kit/foundation/byte_count_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace nimbar {
namespace {

TEST(FileSizeText, DecimalUnitsRoundAndCarryIntoTheNextUnit) {
  struct Case {
    std::uint64_t bytes;
    std::string text;
  };
  const Case cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {999'499, "999 KB"},
      {999'500, "1 MB"},
      {1'250'000, "1.3 MB"},
      {1'000'000'000, "1 GB"},
      {5'370'000'000, "5.37 GB"},
      {5'374'999'999, "5.37 GB"},
      {5'375'000'000, "5.38 GB"},
      {1'500'000'000, "1.5 GB"},
      {999'995'000'000, "1 TB"},
      {1'050'000'000'000, "1.05 TB"},
      {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), "9.22 EB"},
      {std::numeric_limits<std::uint64_t>::max(), "18.45 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileSizeText(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace nimbar

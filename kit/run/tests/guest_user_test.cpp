#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/codec/record.h"
#include "kit/run/epoch_time.h"
#include "kit/run/guest_user.h"

namespace nimbar {
namespace {

TEST(GuestUser, IsABareStringInJSON) {
  const auto builder = decodeJSON<GuestUser>(R"("builder")");
  EXPECT_EQ(builder.name, "builder");
  EXPECT_FALSE(builder.isAgent());
  EXPECT_FALSE(builder.isRoot());
  EXPECT_EQ(decodeJSON<GuestUser>(R"("agent")"), GuestUser::agent);
  EXPECT_TRUE(GuestUser::root.isRoot());
  EXPECT_EQ(encodeJSON(GuestUser("root")), R"("root")");
  EXPECT_THROW(decodeJSON<GuestUser>(R"({"name":"agent"})"), codec::DecodeError);
}

TEST(EpochTime, ConvertsAndRoundsHalvesAwayFromZero) {
  EXPECT_EQ(epochMicroseconds(0.0), 0);
  EXPECT_EQ(epochMicroseconds(-1.5), -1500000);
  EXPECT_EQ(epochMicroseconds(0.0000005), 1);
  EXPECT_EQ(epochMicroseconds(-0.0000005), -1);
  EXPECT_EQ(secondsSince1970(1000000), 1.0);
  EXPECT_GT(nowEpochMicroseconds(), 1'700'000'000'000'000);
}

TEST(EpochTime, RefusesTimesThatFitNoStamp) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     9.3e12, -9.3e12})
    EXPECT_FALSE(epochMicroseconds(bad)) << bad;
  // The lowest stamp is exactly representable and accepted.
  EXPECT_EQ(epochMicroseconds(-9223372036854.775808), std::numeric_limits<std::int64_t>::min());
}

TEST(EpochTime, ConsoleTimestampsAreUtcWithMicroseconds) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1'000'000, "1970-01-01T00:00:01.000000Z"},
      {1'740'821'405'000'042, "2025-03-01T09:30:05.000042Z"},
      {951'782'400'000'000, "2000-02-29T00:00:00.000000Z"},  // a leap day of a century leap year
      {-1, "1969-12-31T23:59:59.999999Z"},                   // rounds down, not towards zero
      {-1'000'000, "1969-12-31T23:59:59.000000Z"},
      {std::numeric_limits<std::int64_t>::max(), "294247-01-10T04:00:54.775807Z"},
      {std::numeric_limits<std::int64_t>::min(), "-290308-12-21T19:59:05.224192Z"},
  };
  for (const auto& [stamp, text] : cases) EXPECT_EQ(ConsoleLine::timestamp(stamp), text) << stamp;
}

}  // namespace
}  // namespace nimbar

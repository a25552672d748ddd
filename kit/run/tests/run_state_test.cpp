#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/codec/record.h"
#include "kit/run/epoch_time.h"
#include "kit/run/guest_user.h"
#include "kit/run/run_state.h"

namespace nimbar {
namespace {

TEST(RunState, CanMoveFollowsTheMoveTable) {
  using enum RunState;
  // Every pair not listed here must give false.
  const std::vector<std::pair<RunState, RunState>> allowed = {
      {queued, starting},    {queued, failed},      {queued, interrupted},  {starting, running},
      {starting, failed},    {starting, interrupted}, {running, paused},   {running, completed},
      {running, failed},     {running, interrupted}, {paused, running},     {paused, completed},
      {paused, failed},      {paused, interrupted}};
  for (RunState from : enumCases<RunState>())
    for (RunState to : enumCases<RunState>()) {
      const bool want = std::find(allowed.begin(), allowed.end(), std::pair{from, to}) != allowed.end();
      EXPECT_EQ(canMove(from, to), want) << enumText(from) << " -> " << enumText(to);
    }
}

TEST(RunEnums, RawTextsAreExact) {
  EXPECT_EQ(enumFrom<NetworkMode>("agent-mcp"), NetworkMode::agentMcp);
  for (const char* bad : {"agentMcp", "AGENT-MCP", "open ", ""}) EXPECT_FALSE(enumFrom<NetworkMode>(bad)) << bad;
  EXPECT_EQ(enumFrom<FilesystemMode>("direct"), FilesystemMode::direct);
  EXPECT_EQ(enumFrom<RunChangeStatus>("direct"), RunChangeStatus::direct);
  const auto statuses = enumCases<RunChangeStatus>();
  std::vector<std::string_view> texts;
  for (auto s : statuses) texts.push_back(enumText(s));
  EXPECT_EQ(texts, (std::vector<std::string_view>{"none", "pending", "partial", "applied", "discarded", "direct"}));
}

TEST(RunEnums, JSONReadsOnlyKnownStrings) {
  EXPECT_EQ(decodeJSON<RunState>(R"("interrupted")"), RunState::interrupted);
  try {
    decodeJSON<RunState>(R"("cancelled")");
    FAIL();
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(e.failure(), codec::DecodeFailure::dataCorrupted);
  }
  try {
    decodeJSON<RunState>("3");
    FAIL();
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(e.failure(), codec::DecodeFailure::typeMismatch);
  }
  EXPECT_EQ(encodeJSON(NetworkMode::agentMcp), R"("agent-mcp")");
}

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

}  // namespace
}  // namespace nimbar

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kit/codec/record.h"
#include "kit/vocab/run_state.h"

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

}  // namespace
}  // namespace nimbar

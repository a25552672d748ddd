#include "kit/vocab/agent_modes.h"

#include <gtest/gtest.h>

#include "kit/codec/record.h"

namespace nimbar::test {
namespace {

using enum AgentLiveMode;
constexpr std::optional<int> kNone = std::nullopt;

struct PressCase {
  AgentLiveMode from;
  AgentLiveMode to;
  bool bypass;
  std::optional<int> presses;
};

TEST(AgentLiveMode, PressesFollowTheCycleAndWrap) {
  const PressCase cases[] = {
      // without bypassPermissions in the cycle
      {defaultMode, defaultMode, false, 0}, {defaultMode, acceptEdits, false, 1}, {defaultMode, plan, false, 2},
      {defaultMode, bypassPermissions, false, kNone},
      {acceptEdits, defaultMode, false, 2}, {acceptEdits, acceptEdits, false, 0}, {acceptEdits, plan, false, 1},
      {plan, defaultMode, false, 1}, {plan, acceptEdits, false, 2}, {plan, plan, false, 0},
      {bypassPermissions, defaultMode, false, kNone}, {bypassPermissions, bypassPermissions, false, kNone},
      // with it
      {defaultMode, bypassPermissions, true, 3}, {acceptEdits, defaultMode, true, 3},
      {acceptEdits, bypassPermissions, true, 2}, {plan, defaultMode, true, 2}, {plan, acceptEdits, true, 3},
      {plan, bypassPermissions, true, 1}, {bypassPermissions, defaultMode, true, 1},
      {bypassPermissions, acceptEdits, true, 2}, {bypassPermissions, plan, true, 3},
      {bypassPermissions, bypassPermissions, true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentLiveModes::presses(c.from, c.to, c.bypass), c.presses)
        << enumText(c.from) << " -> " << enumText(c.to) << " bypass " << c.bypass;
    if (c.presses) {
      EXPECT_LE(*c.presses, AgentLiveModes::maxPresses);
    }
  }
}

TEST(AgentLiveMode, SettingLabelsAndShiftTab) {
  EXPECT_EQ(AgentLiveModes::forSetting(AgentPermissionMode::ask), defaultMode);
  EXPECT_EQ(AgentLiveModes::forSetting(AgentPermissionMode::skip), bypassPermissions);
  EXPECT_EQ(AgentLiveModes::forSetting(AgentPermissionMode::acceptEdits), std::nullopt);
  EXPECT_EQ(AgentLiveModes::label(defaultMode), "Ask");
  EXPECT_EQ(AgentLiveModes::label(acceptEdits), "Accept edits");
  EXPECT_EQ(AgentLiveModes::label(bypassPermissions), "Allow all");
  ASSERT_EQ(AgentLiveModes::shiftTab.size(), 3u);
  EXPECT_EQ(asText(AgentLiveModes::shiftTab), "\x1b[Z");
  EXPECT_EQ(AgentLiveModes::cycle(false).size(), 3u);
  EXPECT_EQ(AgentLiveModes::cycle(true).back(), bypassPermissions);
}

TEST(AgentLiveMode, RawTextsAreExactAndNotShared) {
  EXPECT_EQ(encodeJSON(defaultMode), "\"default\"");
  EXPECT_EQ(decodeJSON<AgentLiveMode>("\"bypassPermissions\""), bypassPermissions);
  EXPECT_THROW(decodeJSON<AgentLiveMode>("\"skip\""), codec::DecodeError);
  EXPECT_THROW(decodeJSON<AgentLiveMode>("\"defaultMode\""), codec::DecodeError);
  EXPECT_THROW(decodeJSON<AgentPermissionMode>("\"plan\""), codec::DecodeError);
  EXPECT_THROW(decodeJSON<AgentPermissionMode>("\"Ask\""), codec::DecodeError);
  EXPECT_EQ(decodeJSON<AgentPermissionMode>("\"acceptEdits\""), AgentPermissionMode::acceptEdits);
}

}  // namespace
}  // namespace nimbar::test

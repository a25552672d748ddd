#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/codec/record.h"
#include "kit/run/project_settings.h"

namespace nimbar {
namespace {

TEST(SetProjectSetting, RecordsKeepAbsentApartFromEmpty) {
  const auto removed = decodeJSON<SetProjectSettingReply>(R"({"runId":"r","key":"run.ports","value":null})");
  EXPECT_FALSE(removed.value);
  EXPECT_FALSE(removed.values);
  const SetProjectSettingReply savedEmpty{.runId = "r", .key = "run.agent.mcp.allow", .values = std::vector<std::string>{}};
  EXPECT_EQ(encodeJSON(savedEmpty), R"({"key":"run.agent.mcp.allow","runId":"r","values":[]})");
  EXPECT_EQ(decodeJSON<SetProjectSettingReply>(encodeJSON(savedEmpty)), savedEmpty);
  EXPECT_THROW(decodeJSON<SetProjectSettingRequest>(R"({"runId":"r"})"), codec::DecodeError);
  EXPECT_THROW(decodeJSON<SetProjectSettingRequest>(R"({"runId":"r","key":"k","values":"a"})"), codec::DecodeError);
}

}  // namespace
}  // namespace nimbar

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/codec/record.h"
#include "kit/config/config_key_table.h"
#include "kit/run/run_setting_key.h"
#include "kit/run/run_settings.h"

namespace nimbar {
namespace {

namespace K = RunSettingKeys;

TEST(RunSettingKey, TextsMatchExactly) {
  EXPECT_EQ(enumFrom<RunSettingKey>("run.agent.skipPermissions"), RunSettingKey::agentPermissions);
  for (const char* bad : {"run.agent.SkipPermissions", " run.ports", "run.ports ", "run.image", ""})
    EXPECT_FALSE(enumFrom<RunSettingKey>(bad)) << bad;
  EXPECT_EQ(enumCases<RunSettingKey>().size(), 27u);
  EXPECT_EQ(decodeJSON<RunSettingLevel>(R"("project")"), RunSettingLevel::project);
  EXPECT_EQ(encodeJSON(RunSettingLevel::defaultLevel), R"("default")");
  for (const char* bad : {R"("projectAgent")", R"("Project")"})
    EXPECT_THROW(decodeJSON<RunSettingLevel>(bad), codec::DecodeError) << bad;
}

// Each key names a row of the project's key table, and a key that may be saved into the project
// is one the project level may set (the save would be refused otherwise).
TEST(RunSettingKey, KeysAreProjectTableRowsAndSavableOnesAdmitTheProject) {
  const auto& table = ConfigKeyTable::project();
  for (RunSettingKey k : enumCases<RunSettingKey>()) {
    const auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.path == enumText(k); });
    ASSERT_NE(row, table.end()) << enumText(k);
    const bool project = std::find(row->levels.begin(), row->levels.end(), ConfigKeyInfo::Level::project) != row->levels.end();
    EXPECT_TRUE(project || !K::isSavable(k)) << enumText(k);
  }
}

TEST(RunSettingKey, ListSavableAndEmptyListFlags) {
  using enum RunSettingKey;
  std::vector<RunSettingKey> notSavable, lists, keepsEmpty;
  for (RunSettingKey k : enumCases<RunSettingKey>()) {
    if (!K::isSavable(k)) notSavable.push_back(k);
    if (K::isList(k)) lists.push_back(k);
    if (K::keepsEmptyList(k)) keepsEmpty.push_back(k);
    // Exactly the keys that may not be saved carry no hint.
    EXPECT_EQ(K::info(k).accepts.empty(), !K::isSavable(k)) << enumText(k);
  }
  EXPECT_EQ(notSavable, (std::vector{agentPermissions, networkAllow, filesystemMode, image}));
  EXPECT_EQ(lists.size(), 8u);
  EXPECT_EQ(std::vector(K::lists().begin(), K::lists().end()), lists);
  EXPECT_EQ(K::savable().size(), 23u);
  EXPECT_EQ(keepsEmpty, (std::vector{networkBlockCountries, agentMcpAllow}));
  EXPECT_TRUE(K::isList(networkAllow));
}

TEST(RunSettingKey, HintsJoinTheirPieces) {
  using enum RunSettingKey;
  EXPECT_EQ(K::info(contextWarnAt).accepts, "50 to 95, default 70");
  EXPECT_EQ(K::info(contextActAt).accepts, "60 to 99 and above warnAt, default 90");
  EXPECT_EQ(K::info(contextSize).accepts, "auto, or 100000 to 1000000 tokens");
  EXPECT_EQ(K::info(contextSize).unit, "tokens");
  EXPECT_EQ(K::info(contextAtAct).accepts, "notify, compact, pause");
  EXPECT_EQ(K::info(ports).accepts, "guestPort or hostPort:guestPort, host port 1024 or above, at most 16");
  EXPECT_TRUE(K::info(autoContext).accepts.starts_with("off, suggest, apply. apply: "));
  EXPECT_EQ(K::info(networkBlockCountries), (RunSettingInfo{"Blocked countries", RunSettingGroupName::firewall,
                                                            RunSettingKind::list, "", "ISO 3166 two-letter codes, at most 250"}));
  EXPECT_EQ(enumText(K::info(vmCpus).group), "Virtual machine");
}

TEST(RunSettingKey, HelpListNamesEverySavableKey) {
  const std::string help = K::helpList();
  EXPECT_TRUE(help.starts_with("run.agent.model (a model name), run.agent.effort (an effort level), "));
  for (const char* never : {"run.agent.skipPermissions", "run.network.allow ", "run.filesystem.mode", "run.image.version"})
    EXPECT_EQ(help.find(never), std::string::npos) << never;
  std::size_t items = 0;
  for (RunSettingKey k : K::savable()) items += help.find(std::string(enumText(k)) + " (") != std::string::npos;
  EXPECT_EQ(items, 23u);
}

TEST(RunSettingRow, JSONForm) {
  EXPECT_EQ(encodeJSON(RunSettingRow{.key = "run.vm.cpus"}), R"({"key":"run.vm.cpus","level":"default","savable":false})");
  const RunSettingRow withLimits{.key = "run.context.warnAt", .limits = RunSettingLimits{.minimum = 50, .maximum = 95}};
  EXPECT_EQ(toJSON(withLimits)["limits"].dump(), R"({"maximum":95,"minimum":50})");
  const RunSettingRow words{.key = "auto.model",
                            .values = std::vector<std::string>{},
                            .limits = RunSettingLimits{.choices = std::vector<std::string>{"off"},
                                                       .unavailable = std::vector<std::string>{}}};
  const auto back = decodeJSON<RunSettingRow>(encodeJSON(words));
  EXPECT_EQ(back, words);
  EXPECT_TRUE(back.limits->unavailable->empty());
  EXPECT_FALSE(decodeJSON<RunSettingRow>(R"({"key":"x","level":"run","savable":true,"projectValue":null})").projectValue);
  EXPECT_EQ(decodeJSON<RunSettingRow>(R"({"key":"no.such.key","level":"run","savable":true})").key, "no.such.key");
}

TEST(RunSettingRow, BadRowsMakeTheReplyUnreadable) {
  for (const char* bad : {R"({"runId":"r","rows":[{"key":"k","level":"run"}]})",
                          R"({"runId":"r","rows":[{"key":"k","savable":false}]})",
                          R"({"runId":"r","rows":[{"key":"k","savable":false,"level":"projectAgent"}]})",
                          R"({"runId":"r"})"})
    EXPECT_THROW(decodeJSON<RunSettingsReply>(bad), codec::DecodeError) << bad;
  EXPECT_TRUE(decodeJSON<RunSettingsReply>(R"({"runId":"r","rows":[]})").rows.empty());
  EXPECT_EQ(decodeJSON<RunSettingsRequest>(R"({"runId":"r"})").runId, "r");
}

}  // namespace
}  // namespace nimbar

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kit/access/file_import.h"
#include "kit/access/run_policy_edit.h"
#include "kit/vocab/shell_size.h"
#include "kit/codec/record.h"
#include "kit/codec/testing.h"

namespace nimbar::test {
namespace {

constexpr std::string_view kRun = "run_01J0000000000000000000000A";

using codec::testing::decodes;

template <class T>
void expectRoundTrip(const T& value) {
  EXPECT_EQ(decodeJSON<T>(encodeJSON(value)), value) << encodeJSON(value);
}

TEST(RunPolicyEdit, WritesOnlyPresentOptionals) {
  const std::string run(kRun);
  EXPECT_EQ(encodeJSON(SetAgentModelRequest{.runId = run}), R"({"runId":")" + run + R"("})");
  EXPECT_EQ(encodeJSON(SetAgentModelRequest{.runId = run, .model = ""}), R"({"model":"","runId":")" + run + R"("})");
  EXPECT_EQ(encodeJSON(SetAgentModelReply{.runId = run, .effort = "high"}),
            R"({"effort":"high","runId":")" + run + R"("})");
  EXPECT_EQ(encodeJSON(SetAgentPermissionsReply{.runId = run, .mode = AgentPermissionMode::skip}),
            R"({"fixedByOpenMode":false,"mode":"skip","runId":")" + run + R"("})");
  EXPECT_EQ(encodeJSON(RemoveRuleReply{.runId = run, .ruleId = "r1"}), R"({"ruleId":"r1","runId":")" + run + R"("})");
  EXPECT_EQ(encodeJSON(SetNetworkModeRequest{.runId = run, .mode = NetworkMode::agentMcp}),
            R"({"mode":"agent-mcp","runId":")" + run + R"("})");
}

TEST(RunPolicyEdit, NullOptionalLeavesSettingUnchanged) {
  // A null model must not read as the empty text, which would remove the setting.
  const auto request = decodeJSON<SetAgentModelRequest>(R"({"runId":"r","model":null,"effort":""})");
  EXPECT_FALSE(request.model);
  EXPECT_EQ(request.effort, std::optional<std::string>(""));
  EXPECT_FALSE(decodeJSON<SetAgentPermissionsReply>(
                   R"({"runId":"r","mode":"ask","fixedByOpenMode":false,"liveAsked":null})")
                   .liveAsked);
}

TEST(RunPolicyEdit, DecodeTable) {
  const struct {
    const char* name;
    bool ok;
    bool (*decode)(std::string_view);
    const char* json;
  } cases[] = {
      {"network mode case differs", false, decodes<SetNetworkModeRequest>, R"({"runId":"r","mode":"Open"})"},
      {"network mode agent-mcp", true, decodes<SetNetworkModeRequest>, R"({"runId":"r","mode":"agent-mcp"})"},
      {"network request without mode", false, decodes<SetNetworkModeRequest>, R"({"runId":"r"})"},
      {"permissions mode bypassPermissions", false, decodes<SetAgentPermissionsRequest>,
       R"({"runId":"r","mode":"bypassPermissions"})"},
      {"permissions mode acceptEdits reads", true, decodes<SetAgentPermissionsRequest>,
       R"({"runId":"r","mode":"acceptEdits"})"},
      {"permissions reply without fixed flag", false, decodes<SetAgentPermissionsReply>, R"({"runId":"r","mode":"ask"})"},
      {"permissions reply unknown live mode", false, decodes<SetAgentPermissionsReply>,
       R"({"runId":"r","mode":"ask","fixedByOpenMode":false,"liveAsked":"Plan"})"},
      {"permissions reply fixed flag 0", false, decodes<SetAgentPermissionsReply>,
       R"({"runId":"r","mode":"ask","fixedByOpenMode":0})"},
      {"model request runId number", false, decodes<SetAgentModelRequest>, R"({"runId":1})"},
      {"model request unknown key", true, decodes<SetAgentModelRequest>, R"({"runId":"r","extra":[1]})"},
      {"remove request without ruleId", false, decodes<RemoveRuleRequest>, R"({"runId":"r"})"},
      {"remove reply file null", true, decodes<RemoveRuleReply>, R"({"runId":"r","ruleId":"x","file":null})"},
      {"import request without names", false, decodes<ImportFilesRequest>, R"({"runId":"r"})"},
      {"import request without runId", false, decodes<ImportFilesRequest>, R"({"names":[]})"},
      {"import request empty names", true, decodes<ImportFilesRequest>, R"({"runId":"r","names":[]})"},
      {"import reply without paths", false, decodes<ImportFilesReply>, R"({"runId":"r"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.json), c.ok) << c.name;
}

TEST(RunPolicyEdit, RoundTrips) {
  const std::string run(kRun);
  expectRoundTrip(SetNetworkModeRequest{.runId = run, .mode = NetworkMode::blocked});
  expectRoundTrip(SetNetworkModeReply{.runId = run, .mode = NetworkMode::open});
  expectRoundTrip(SetAgentPermissionsRequest{.runId = run, .mode = AgentPermissionMode::acceptEdits});
  expectRoundTrip(SetAgentPermissionsReply{.runId = run, .mode = AgentPermissionMode::ask,
                                           .liveAsked = AgentLiveMode::defaultMode});
  expectRoundTrip(SetAgentPermissionsReply{.runId = run, .liveRefusal = "The run is paused."});
  expectRoundTrip(SetAgentModelRequest{.runId = run, .model = "opus", .effort = ""});
  expectRoundTrip(SetAgentModelReply{.runId = run, .model = "opus"});
  expectRoundTrip(RemoveRuleRequest{.runId = run, .ruleId = "rule-1"});
  expectRoundTrip(RemoveRuleReply{.runId = run, .ruleId = "rule-1", .file = "/home/u/.nimbar-preview/p/config.yaml"});
  expectRoundTrip(ImportFilesRequest{.runId = run, .names = {"a.txt", "b c.md"}});
  expectRoundTrip(ImportFilesReply{.runId = run, .paths = {FileImportLimits::guestPath("notes.txt")}});
}

TEST(FileImportLimits, GuestPathsAndMegabytes) {
  EXPECT_EQ(FileImportLimits::guestPath("notes.txt"), "/mnt/share/inbox/notes.txt");
  EXPECT_EQ(FileImportLimits::wholeMegabytes(FileImportLimits::maxFileBytes), 100);
  EXPECT_EQ(FileImportLimits::wholeMegabytes(FileImportLimits::maxInboxBytes), 1000);
}

TEST(ShellLimits, ResizeIsBroughtIntoRange) {
  const struct {
    std::int64_t given, kept;
  } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {80, 80}, {1000, 1000}, {1001, 1000}, {5000, 1000}};
  for (const auto& c : cases) EXPECT_EQ(ShellLimits::clampedDimension(c.given), c.kept) << c.given;
  EXPECT_TRUE(ShellLimits::dimension.contains(1) && ShellLimits::dimension.contains(1000));
  EXPECT_FALSE(ShellLimits::dimension.contains(0) || ShellLimits::dimension.contains(1001));
}

}  // namespace
}  // namespace nimbar::test

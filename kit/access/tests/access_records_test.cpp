#include <gtest/gtest.h>

#include "kit/access/credential.h"
#include "kit/access/rule.h"
#include "kit/access/run_policy.h"
#include "kit/codec/record.h"
#include "kit/codec/testing.h"

namespace nimbar::test {
namespace {

using codec::testing::decodes;

constexpr std::string_view kPolicy =
    R"("live":true,"profile":"strict","networkMode":"allowlist","rules":[],"credentialSlots":[],)"
    R"("filesystemMode":"isolated","agentPermissionMode":"ask")";

TEST(AccessRecords, MinimalEncodings) {
  EXPECT_EQ(encodeJSON(SetCredentialRequest{.slot = "s", .label = "l", .kind = CredentialKindName::basic, .hosts = {"h"}}),
            R"({"hosts":["h"],"kind":"basic","label":"l","slot":"s"})");
  EXPECT_EQ(encodeJSON(Rule{.id = "r", .host = "h"}), R"({"host":"h","id":"r"})");
  EXPECT_EQ(decodeJSON<Rule>(R"({"host":"h","id":"r"})"), (Rule{.id = "r", .host = "h"}));
  const Rule emptyMethods{.id = "r", .host = "h", .methods = std::vector<std::string>{}};
  EXPECT_EQ(encodeJSON(emptyMethods), R"({"host":"h","id":"r","methods":[]})");
  EXPECT_EQ(decodeJSON<Rule>(R"({"host":"h","id":"r","methods":[]})"), emptyMethods);
  EXPECT_NE((Rule{.id = "r", .host = "h", .paths = std::vector<std::string>{}}), (Rule{.id = "r", .host = "h"}));
  EXPECT_EQ(encodeJSON(RunPolicyRule{.id = "r", .host = "h"}),
            R"({"addedDuringRun":false,"hasCredential":false,"host":"h","id":"r","methods":[],"paths":[],"removable":false})");
  EXPECT_EQ(encodeJSON(AllowRuleRequest{.runId = "run_x"}), R"({"rule":{},"runId":"run_x"})");

  const auto policy = decodeJSON<RunPolicyReply>(
      "{" + std::string(kPolicy) + R"(,"agentPermissionsFixedByOpenMode":false,"networkModeChangeable":true})");
  EXPECT_FALSE(policy.changeApplyMode || policy.agentModel || policy.agentEffort || policy.agentModels ||
               policy.agentEffortLevels);
  EXPECT_EQ(decodeJSON<RunPolicyReply>(encodeJSON(policy)), policy);
  EXPECT_EQ(encodeJSON(policy).find("agentModel"), std::string::npos);

  CredentialSummary summary{.slot = "s", .kind = CredentialKindName::basic, .header = "authorization", .hosts = {"h"},
                            .placeholderPrefix = "nbx_ph_", .createdAt = 5};
  EXPECT_EQ(encodeJSON(summary).find("lastUsedAt"), std::string::npos);
  EXPECT_EQ(decodeJSON<CredentialSummary>(encodeJSON(summary)), summary);
  summary.lastUsedAt = 9;
  EXPECT_EQ(decodeJSON<CredentialSummary>(encodeJSON(summary)), summary);
}

TEST(AccessRecords, DecodeTable) {
  const std::string policy(kPolicy);
  const struct {
    std::string name;
    bool ok;
    bool (*decode)(std::string_view);
    std::string json;
  } cases[] = {
      {"set request without hosts", false, decodes<SetCredentialRequest>, R"({"slot":"s","label":"l","kind":"header"})"},
      {"set request empty hosts", true, decodes<SetCredentialRequest>, R"({"slot":"s","label":"l","kind":"header","hosts":[]})"},
      {"set request kind Basic", false, decodes<SetCredentialRequest>, R"({"slot":"s","label":"l","kind":"Basic","hosts":[]})"},
      {"summary hasSecret 0", false, decodes<CredentialSummary>, R"({"slot":"s","label":"l","kind":"basic","header":"a","formatPrefix":"","hosts":[],"placeholderPrefix":"p","hasSecret":0,"createdAt":1})"},
      {"credential time 1.5", false, decodes<Credential>, R"({"id":"i","label":"l","header":"h","format":"f","hosts":[],"createdAt":1.5})"},
      {"credential hosts of numbers", false, decodes<Credential>, R"({"id":"i","label":"l","header":"h","format":"f","hosts":[1],"createdAt":1})"},
      {"removed", true, decodes<CredentialRemoved>, R"({"slot":"s"})"},
      {"rule protocol null", true, decodes<Rule>, R"({"id":"r","host":"h","protocol":null})"},
      {"rule protocol udp", false, decodes<Rule>, R"({"id":"r","host":"h","protocol":"udp"})"},
      {"rule without host", false, decodes<Rule>, R"({"id":"r"})"},
      {"rule negative port", true, decodes<Rule>, R"({"id":"","host":"","port":-1})"},
      {"allow reply without file", false, decodes<AllowRuleReply>, R"({"runId":"r","ruleId":"i"})"},
      {"allow request empty rule", true, decodes<AllowRuleRequest>, R"({"runId":"r","rule":{}})"},
      {"allow request without rule", false, decodes<AllowRuleRequest>, R"({"runId":"r"})"},
      {"policy rule port null", true, decodes<RunPolicyRule>, R"({"id":"r","host":"h","port":null,"methods":[],"paths":[],"hasCredential":false,"addedDuringRun":false,"removable":false})"},
      {"policy rule methods null", false, decodes<RunPolicyRule>, R"({"id":"r","host":"h","methods":null,"paths":[],"hasCredential":false,"addedDuringRun":false,"removable":false})"},
      {"policy without networkModeChangeable", false, decodes<RunPolicyReply>, "{" + policy + R"(,"agentPermissionsFixedByOpenMode":false})"},
      {"policy without fixed flag", false, decodes<RunPolicyReply>, "{" + policy + R"(,"networkModeChangeable":false})"},
      {"policy agent-mcp", true, decodes<RunPolicyReply>, R"({"live":true,"profile":"p","networkMode":"agent-mcp","rules":[],"credentialSlots":[],"filesystemMode":"direct","agentPermissionMode":"skip","agentPermissionsFixedByOpenMode":false,"networkModeChangeable":false,"changeApplyMode":"automatic"})"},
      {"policy bypassPermissions", false, decodes<RunPolicyReply>, R"({"live":true,"profile":"p","networkMode":"open","rules":[],"credentialSlots":[],"filesystemMode":"direct","agentPermissionMode":"bypassPermissions","agentPermissionsFixedByOpenMode":false,"networkModeChangeable":false})"},
      {"policy request", true, decodes<RunPolicyRequest>, R"({"runId":"run_x","other":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.json), c.ok) << c.name;
}

}  // namespace
}  // namespace nimbar::test

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "kit/codec/testing.h"
#include "kit/config/config_agent.h"
#include "kit/config/config_base_image.h"
#include "kit/config/config_global.h"
#include "kit/config/config_project.h"

namespace nimbar::test {
namespace {

// Every settings record declares its members in ascending byte order of their keys, which is the
// order of decoding and so decides which of several failures is reported.
template <class T>
constexpr bool keysAscending() {
  return std::apply(
      [](const auto&... f) {
        std::string_view names[] = {f.name...};
        for (std::size_t i = 1; i < sizeof...(f); ++i)
          if (!(names[i - 1] < names[i])) return false;
        return true;
      },
      codec::kRecordTable<T>.fields);
}
static_assert(keysAscending<ConfigGlobal>() && keysAscending<ConfigGlobal::Advanced>() &&
              keysAscending<ConfigGlobal::App>() && keysAscending<ConfigGlobal::Images>() &&
              keysAscending<ConfigGlobal::Security>() && keysAscending<ConfigGlobal::Storage>() &&
              keysAscending<ConfigGlobal::Vm>() && keysAscending<ConfigGlobal::Vm::ProfilesEntry>() &&
              keysAscending<ConfigGlobal::Vm::Warm>());
static_assert(keysAscending<ConfigAgent>() && keysAscending<ConfigProject>() && keysAscending<ConfigProject::Project>() &&
              keysAscending<ConfigBaseImage>() && keysAscending<ConfigAuto>() &&
              keysAscending<ConfigMcp::ServersEntry>() && keysAscending<ConfigRule>());
static_assert(keysAscending<ConfigImage>() && keysAscending<ConfigImage::Build::Network>() &&
              keysAscending<ConfigImage::Packages>() && keysAscending<ConfigImage::FilesItem>() &&
              keysAscending<ConfigImage::StepsItem>() && keysAscending<ConfigImage::ToolsItem>() &&
              keysAscending<ConfigImage::UsersItem>());
static_assert(keysAscending<ConfigRun>() && keysAscending<ConfigRun::Agent>() &&
              keysAscending<ConfigRun::Changes>() && keysAscending<ConfigRun::Changes::Limits>() &&
              keysAscending<ConfigRun::Context>() && keysAscending<ConfigRun::Filesystem>() &&
              keysAscending<ConfigRun::Network>() && keysAscending<ConfigRun::Network::Registry>() &&
              keysAscending<ConfigRun::Vm>());

// Every field of the four file records, nested sections, rules, list items and map entries
// included, keeps the settings family's rules: another kind fails as a type mismatch at the
// field's path, null and a missing key leave it absent, enum texts match case by case, integers are
// never fractions, unknown keys are passed over, and nothing is required.
TEST(ConfigRecords, EveryFieldKeepsTheFamilyRules) {
  const auto expectKept = [](const codec::testing::RuleReport& report, std::string_view kind) {
    EXPECT_EQ(report.faults, std::vector<std::string>{}) << kind;
    EXPECT_EQ(report.required, std::vector<std::string>{}) << kind;
  };
  expectKept(codec::testing::recordRules<ConfigGlobal>(), "Global");
  expectKept(codec::testing::recordRules<ConfigProject>(), "Project");
  expectKept(codec::testing::recordRules<ConfigAgent>(), "Agent");
  expectKept(codec::testing::recordRules<ConfigBaseImage>(), "BaseImage");
}

TEST(ConfigRecords, NullAndMissingAreAbsentAndUnknownKeysAreDropped) {
  const auto g = decodeJSON<ConfigGlobal>(
      R"({"kind":"Project","schema":7,"image":{"base":"x"},"run":{"Profile":"strict","profile":null,"vm":{"profile":"standard"}}})");
  EXPECT_EQ(g.kind, "Project");
  EXPECT_EQ(g.schema, 7);
  ASSERT_TRUE(g.run);
  EXPECT_EQ(*g.run, (ConfigRun{.vm = ConfigRun::Vm{.profile = "standard"}}));
  EXPECT_EQ(encodeJSON(g), R"({"kind":"Project","run":{"vm":{"profile":"standard"}},"schema":7})");
  EXPECT_EQ(decodeJSON<ConfigGlobal>("{}"), ConfigGlobal{});
  EXPECT_EQ(encodeJSON(ConfigGlobal{}), "{}");
  // A whole number written with a fraction still names the integer.
  EXPECT_EQ(decodeJSON<ConfigGlobal>(R"({"schema":1.0})").schema, 1);
}

// Each pair decodes to records that differ only in one member being absent versus present but
// empty; they must be unequal, and the present one must come back on encoding.
TEST(ConfigRecords, AbsentDiffersFromPresentButEmpty) {
  const char* present[] = {
      R"({"agents":{}})",
      R"({"agents":{"claude":{}}})",
      R"({"advanced":{}})",
      R"({"app":{}})",
      R"({"auto":{}})",
      R"({"mcp":{"servers":{}}})",
      R"({"mcp":{"servers":{"db":{}}}})",
      R"({"run":{}})",
      R"({"run":{"env":{}}})",
      R"({"run":{"ports":[]}})",
      R"({"run":{"agent":{"mcp":{}}}})",
      R"({"run":{"agent":{"mcp":{"allow":[]}}}})",
      R"({"run":{"agent":{"importSettings":false}}})",
      R"({"run":{"changes":{"protected":[]}}})",
      R"({"run":{"changes":{"openReviewWindow":false}}})",
      R"({"run":{"filesystem":{"direct":{}}}})",
      R"({"run":{"filesystem":{"vmLocal":[]}}})",
      R"({"run":{"network":{"registry":{}}}})",
      R"({"run":{"network":{"blockCountries":[]}}})",
      R"({"run":{"network":{"allow":[{"methods":[]}]}}})",
      R"({"vm":{"profiles":{}}})",
      R"({"vm":{"profiles":{"small":{}}}})",
      R"({"vm":{"warm":{"linux":0}}})",
      R"({"storage":{"keepRunsDays":0}})",
      R"({"security":{"terminalFilter":false}})",
  };
  std::unordered_set<ConfigGlobal, RecordHash> seen{ConfigGlobal{}};
  for (const char* json : present) {
    const auto g = decodeJSON<ConfigGlobal>(json);
    EXPECT_NE(g, ConfigGlobal{}) << json;
    EXPECT_EQ(encodeJSON(g), json);
    EXPECT_TRUE(seen.insert(g).second) << "collides with an earlier case: " << json;
  }
}

TEST(ConfigRecords, MapsIgnoreOrderAndListsKeepIt) {
  const auto a = decodeJSON<ConfigGlobal>(
      R"({"agents":{"a":{"enabled":true},"B.x":{}},"run":{"env":{"X":"1","Y":"2"},"ports":["1","2"]}})");
  const auto b = decodeJSON<ConfigGlobal>(
      R"({"run":{"ports":["1","2"],"env":{"Y":"2","X":"1"}},"agents":{"B.x":{},"a":{"enabled":true}}})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(RecordHash{}(a), RecordHash{}(b));
  const auto c = decodeJSON<ConfigGlobal>(
      R"({"agents":{"a":{"enabled":true},"B.x":{}},"run":{"env":{"X":"1","Y":"2"},"ports":["2","1"]}})");
  EXPECT_NE(a, c);
  const auto s1 = decodeJSON<ConfigRun::Security>(R"({"exclude":["*.pem","*.key"]})");
  const auto s2 = decodeJSON<ConfigRun::Security>(R"({"exclude":["*.key","*.pem"]})");
  EXPECT_NE(s1, s2);
}

TEST(ConfigRecords, EnumerationTextsRoundTripExactly) {
  auto roundTrips = [](auto kind, std::initializer_list<std::string_view> texts) {
    using E = decltype(kind);
    const auto cases = enumCases<E>();
    ASSERT_EQ(cases.size(), texts.size());
    std::size_t i = 0;
    for (const auto text : texts) {
      EXPECT_EQ(enumText(cases[i]), text);
      EXPECT_EQ(enumFrom<E>(text), cases[i]);
      EXPECT_EQ(decodeJSON<E>(encodeJSON(cases[i])), cases[i]);
      ++i;
    }
  };
  roundTrips(ConfigNetworkMode{}, {"allowlist", "open", "blocked", "agent-mcp"});
  roundTrips(ConfigMcpWay{}, {"off", "copy", "connect"});
  roundTrips(ConfigGuestOS{}, {"linux", "macos"});
  roundTrips(ConfigFilesystemMode{}, {"isolated", "direct"});
  roundTrips(ConfigChangeApply{}, {"manual", "automatic"});
  roundTrips(ConfigChangeReview{}, {"run-end", "turn-end"});
  roundTrips(ConfigSecurityProfile{}, {"strict", "open-network", "direct", "full-access"});
  roundTrips(ConfigAutoLevel{}, {"off", "suggest", "apply"});
  roundTrips(ConfigAuto::Provider{}, {"rules", "local-model"});
  roundTrips(ConfigRun::Context::AtAct{}, {"notify", "compact", "pause"});
  roundTrips(ConfigGlobal::Advanced::LogLevel{}, {"error", "warning", "info", "debug"});
  roundTrips(ConfigGlobal::App::TerminalApp{}, {"terminal", "iterm2"});
  roundTrips(ConfigImage::Arch{}, {"arm64"});
  roundTrips(ConfigImage::Distro{}, {"ubuntu-24.04"});
  for (const char* text : {"agentMcp", "Agent-mcp", "agent_mcp", " open", ""})
    EXPECT_EQ(enumFrom<ConfigNetworkMode>(text), std::nullopt) << text;
  for (const char* text : {"localModel", "Local-model", "LOCAL-MODEL"})
    EXPECT_EQ(enumFrom<ConfigAuto::Provider>(text), std::nullopt) << text;
  EXPECT_EQ(enumFrom<ConfigGuestOS>("macOS"), std::nullopt);
}

TEST(ConfigRecords, GlobalFixtureRoundTrips) {
  const std::string text =
      R"({"advanced":{"keepVM":true,"logLevel":"debug"},"agents":{"claude":{"enabled":false},"codex":{}},)"
      R"("app":{"banner":false,"terminalApp":"iterm2"},"auto":{"context":"apply","provider":"local-model"},)"
      R"("images":{"autoRebuild":false,"concurrentBuilds":1,"keepVersions":2,"maxAgeDays":-1},)"
      R"("integrations":{"otlpEndpoint":"http://127.0.0.1:4317"},"kind":"Global",)"
      R"("mcp":{"servers":{"db":{"hosts":["db.internal","*.db.internal"],"way":"connect"}}},)"
      R"("run":{"agent":{"args":["--verbose"],"mcp":{"allow":["docs"]},"model":"auto","skipPermissions":true},)"
      R"("changes":{"apply":"automatic","limits":{"maxBytes":"20 MB","maxDeletionPercent":20,"maxDeletions":50,"maxFiles":200},)"
      R"("protected":[".github/**"],"review":"turn-end"},"context":{"actAt":60,"atAct":"pause","size":"auto","warnAt":80},)"
      R"("env":{"LANG":"C.UTF-8"},"filesystem":{"direct":{"snapshot":true},"mode":"direct","vmLocal":["node_modules"],"volumes":[]},)"
      R"("guest":{"user":"root"},"image":{"version":3},)"
      R"("network":{"allow":[{"host":"api.github.com","id":"gh","methods":["GET"],"port":443}],"blockCountries":[],)"
      R"("mode":"agent-mcp","quic":true,"registry":{"cooldownDays":-2,"installScripts":false},"tlsPassthrough":["*.apple.com"]},)"
      R"("ports":["3000","8080:80"],"profile":"full-access","security":{"exclude":["*.pem"]},"vm":{"cpus":0,"memory":"8 GB","profile":"large"}},)"
      R"("schema":1,"security":{"canaries":true,"pauseOnCanary":false,"terminalFilter":true},)"
      R"("storage":{"bodyRetentionDays":30,"keepRunsDays":0,"root":"data","undoRetentionDays":30,"workspaceRetentionDays":7},)"
      R"("vm":{"memoryBudgetPercent":150,"profiles":{"small":{"cpus":2,"memory":"4GB"},"tiny":{}},"warm":{"linux":2}}})";
  const auto g = decodeJSON<ConfigGlobal>(text);
  EXPECT_EQ(encodeJSON(g), text);
  EXPECT_EQ(g.run->profile, ConfigSecurityProfile::fullAccess);
  EXPECT_EQ(g.run->network->mode, ConfigNetworkMode::agentMcp);
  EXPECT_EQ(g.run->changes->protected_, std::vector<std::string>{".github/**"});
  EXPECT_EQ(g.auto_->provider, ConfigAuto::Provider::localModel);
  EXPECT_EQ(g.vm->warm, (ConfigGlobal::Vm::Warm{.linux = 2}));
  ConfigGlobal copy = g;
  copy.run->network->allow->at(0).port = 444;
  EXPECT_NE(copy, g);
  EXPECT_EQ(g.run->network->allow->at(0).port, 443);  // copies are independent
}

TEST(ConfigRecords, ProjectFixtureRoundTrips) {
  const std::string text =
      R"({"agents":{"claude":{"run":{"agent":{"model":"opus"}}},"codex":{}},"auto":{"model":"suggest"},)"
      R"("image":{"arch":"arm64","base":"ubuntu-24.04","build":{"network":{"allow":[{"host":"pypi.org","id":"pypi"}],"mode":"allowlist"}},)"
      R"("disk":"100GB","distro":"ubuntu-24.04","env":{"CI":"1"},"files":[{"from":"~/.npmrc","mode":"0600","to":"/home/agent/.npmrc"}],)"
      R"("os":"macos","packages":{"apt":["git","curl=8.5.0"],"brew":[]},"rosetta":false,"runtimes":{"node":"22"},)"
      R"("steps":[{"name":"deps","run":"make deps","timeout":"10m"},{"timeout":"5s"}],)"
      R"("tools":[{}],"users":[{"name":"ci","sudo":false,"uid":1001}],"verify":["make --version"]},)"
      R"("kind":"Project","mcp":{"servers":{"my server.x":{"way":"off"}}},)"
      R"("project":{"id":"payments-api-3f9a2c","name":"Payments","path":"/home/me/payments"},)"
      R"("run":{"network":{"deny":["*.tracker.example"],"mode":"open"}},"schema":1})";
  const auto p = decodeJSON<ConfigProject>(text);
  EXPECT_EQ(encodeJSON(p), text);
  EXPECT_EQ(p.agents->at("codex"), ConfigProject::AgentsEntry{});
  EXPECT_EQ(p.image->steps->at(1), (ConfigImage::StepsItem{.timeout = "5s"}));
  EXPECT_EQ(p.image->os, ConfigGuestOS::macos);

  const auto minimal = decodeJSON<ConfigProject>(R"({"schema":1,"kind":"Global","project":{"id":"a-000000"}})");
  EXPECT_EQ(minimal, (ConfigProject{.kind = "Global", .project = ConfigProject::Project{.id = "a-000000"}, .schema = 1}));
  EXPECT_EQ(encodeJSON(minimal), R"({"kind":"Global","project":{"id":"a-000000"},"schema":1})");
}

TEST(ConfigRecords, BaseImageDecodesItsOwnKeysOnly) {
  const auto b = decodeJSON<ConfigBaseImage>(
      R"({"agents":["claude"],"from":"ubuntu-24.04","kind":"Global","name":"mine","os":"macos","schema":2,)"
      R"("steps":[{"run":"a"},{"run":"b"}],"env":{"A":"1","B":"2"},"arch":"whatever"})");
  EXPECT_EQ(b.kind, "Global");
  EXPECT_EQ(b.os, ConfigGuestOS::macos);
  EXPECT_EQ(encodeJSON(b),
            R"({"agents":["claude"],"env":{"A":"1","B":"2"},"from":"ubuntu-24.04","kind":"Global","name":"mine",)"
            R"("os":"macos","schema":2,"steps":[{"run":"a"},{"run":"b"}]})");
  EXPECT_NE(b, decodeJSON<ConfigBaseImage>(
                   R"({"agents":["claude"],"from":"ubuntu-24.04","kind":"Global","name":"mine","os":"macos","schema":2,)"
                   R"("steps":[{"run":"b"},{"run":"a"}],"env":{"B":"2","A":"1"}})"));
  for (const char* bad : {R"({"agents":"claude"})", R"({"env":["A=1"]})", R"({"schema":"1"})"}) {
    EXPECT_THROW((void)decodeJSON<ConfigBaseImage>(bad), codec::DecodeError) << bad;
  }
}

}  // namespace
}  // namespace nimbar::test

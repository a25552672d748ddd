#include <gtest/gtest.h>

#include "config/model/testing/tree_literal.h"
#include "config/validation/gate_schema_version.h"
#include "config/validation/gate_version.h"

namespace nimbar::config {
namespace {

using testing::treeFromJSON;

std::vector<std::string> gate(std::string_view json) {
  std::vector<std::string> out;
  for (const auto& d : VersionGate::check(treeFromJSON(json))) {
    out.push_back(d.keyPath + ": " + d.problem + " | " + *d.hint);
    EXPECT_TRUE(KeyPath::tryParse(d.keyPath).has_value()) << d.keyPath;
  }
  return out;
}
using V = std::vector<std::string>;

TEST(GateKeyPattern, ParsesAndMatches) {
  using P = GateKeyPattern;
  EXPECT_EQ(P("run.network.allow[*].protocol"),
            P(std::vector<P::Step>{P::Key{"run"}, P::Key{"network"}, P::Key{"allow"}, P::AnyIndex{}, P::Key{"protocol"}}));
  EXPECT_EQ(P("agents.<id other than b, a>.enabled"),
            P(std::vector<P::Step>{P::Key{"agents"}, P::AnyKey{{"a", "b"}}, P::Key{"enabled"}}));
  const P agents("agents.<id>.run");
  EXPECT_TRUE(agents.matches(KeyPath::keys({"agents", "x", "run"})));
  EXPECT_FALSE(agents.matches(KeyPath::keys({"agents", "x", "run", "y"})));
  EXPECT_FALSE(agents.matches(KeyPath::keys({"agents", "x"})));
  const P indexed("l[*]");
  EXPECT_TRUE(indexed.matches(KeyPath::keys({"l"}).appendingIndex(0)));
  EXPECT_FALSE(indexed.matches(KeyPath::keys({"l", "0"})));
}

TEST(GateKeyPatternDeathTest, MalformedBuiltInPatternsStopTheProcess) {
  EXPECT_DEATH(GateKeyPattern("a..b"), "empty step in pattern a\\.\\.b");
  EXPECT_DEATH(GateKeyPattern("a.[*]"), "empty step in pattern");
  EXPECT_DEATH(GateKeyPattern("<a other than b other than c>"), "bad placeholder in pattern");
  EXPECT_DEATH(GateKeyPattern("a*b"), "bad key in pattern a\\*b");
}

TEST(VersionGate, TableHasItsRules) {
  const auto& rules = VersionGate::rules();
  ASSERT_EQ(rules.size(), 32u);
  EXPECT_EQ(rules[3].path, "agents.<id other than claude-code, codex>.enabled");
  for (const auto& r : rules) EXPECT_EQ(r.pattern, GateKeyPattern(r.path)) << r.id;
  EXPECT_EQ(VersionGate::agentEnabled({}).pattern.matches(KeyPath::keys({"agents", "codex", "enabled"})), true);
}

// One refused and one accepted value for every rule of a Global or Project file.
TEST(VersionGate, EveryRuleRefusesAndAccepts) {
  struct Case {
    std::string kind, path, refused, accepted;
  } cases[] = {
      {"Project", "agents.a.run", "{}", ""},
      {"Global", "agents.mine.enabled", "true", "false"},
      {"Global", "run.agent.importSettings", "true", "false"},
      {"Project", "image.os", "\"macos\"", "\"linux\""},
      {"Project", "image.packages.brew", "[\"x\"]", "[]"},
      {"Global", "vm.warm.macos", "1", "0"},
      {"Global", "vm.warm.linux", "2.0", "1.5"},
      {"Project", "run.guest.user", "\"root\"", "\"agent\""},
      {"Project", "image.users", "[{\"name\": \"x\"}]", "null"},
      {"Global", "run.filesystem.mode", "\"direct\"", "\"isolated\""},
      {"Global", "run.filesystem.direct", "\"\"", "{}"},
      {"Project", "run.profile", "\"direct\"", "\"strict\""},
      {"Global", "run.profile", "\"full-access\"", "\"open-network\""},
      {"Global", "run.changes.apply", "\"automatic\"", "\"manual\""},
      {"Project", "run.changes.limits", "{\"a\": 1}", "{}"},
      {"Global", "run.changes.review", "\"turn-end\"", "\"run-end\""},
      {"Global", "auto.memory", "\"apply\"", "\"suggest\""},
      {"Global", "run.network.quic", "true", "false"},
      {"Project", "run.network.registry.cooldownDays", "1e30", "-1e30"},
      {"Global", "run.network.registry.installScripts", "false", "true"},
      {"Global", "security.canaries", "true", "false"},
      {"Global", "security.pauseOnCanary", "true", "false"},
      {"Project", "image.base", "\"debian\"", "\"ubuntu-24.04\""},
      {"Project", "image.runtimes", "{\"node\": \"20\"}", "[]"},
      {"Project", "image.tools", "[1]", "[]"},
      {"Project", "image.env", "{\"A\": \"b\"}", "{}"},
      {"Project", "image.files", "[{}]", "[]"},
      {"Global", "images.concurrentBuilds", "2", "1"},
  };
  for (const auto& c : cases) {
    const KeyPath path = KeyPath::parse(c.path);
    std::string tree = "{\"kind\": \"" + c.kind + "\"";
    std::string close;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      tree += ", \"" + path.components()[i].keyText() + "\": {\"z\": 0";
      close += "}";
    }
    auto with = [&](const std::string& value) {
      return tree + ", \"" + path.components().back().keyText() + "\": " + value + close + "}";
    };
    EXPECT_EQ(gate(with(c.refused)).size(), 1u) << c.path << " = " << c.refused;
    if (!c.accepted.empty()) {
      EXPECT_EQ(gate(with(c.accepted)), V{}) << c.path << " = " << c.accepted;
    }
  }
  EXPECT_EQ(gate(R"({"kind": "Global", "run": {"network": {"allow": [{"protocol": "tcp"}, {"protocol": "http"}, {"protocol": "tcp"}]}}})"),
            (V{"run.network.allow[0].protocol: \"tcp\" is not available in this version (tcp rules) | use protocol: http, or remove the rule",
               "run.network.allow[2].protocol: \"tcp\" is not available in this version (tcp rules) | use protocol: http, or remove the rule"}));
  EXPECT_EQ(gate(R"({"kind": "Project", "image": {"build": {"network": {"allow": [{"protocol": "tcp"}]}}}})").size(), 1u);
  EXPECT_EQ(gate(R"({"kind": "Global", "run": {"network": {"allow": {"0": {"protocol": "tcp"}, "1": {"protocol": "tcp"}}}}})"), V{});
}

TEST(VersionGate, KindsPositionsAndHiding) {
  EXPECT_EQ(gate(R"({"run": {"profile": "direct"}})"), V{});
  EXPECT_EQ(gate(R"({"kind": 1, "run": {"profile": "direct"}})"), V{});
  EXPECT_EQ(gate(R"({"kind": "global", "run": {"profile": "direct"}})"), V{});
  EXPECT_EQ(gate(R"({"kind": "Agent", "run": {"profile": "direct"}, "image": {"os": "macos"}})"),
            V{"kind: \"Agent\" is not available in this version (Agent configuration files) | put the run settings in the "
              "Global or the Project file"});
  EXPECT_EQ(gate(R"({"kind": "BaseImage", "image": {"os": "macos"}})"),
            V{"kind: \"BaseImage\" is not available in this version (custom base images) | use image.packages, image.steps "
              "and image.verify in the Project file"});
  EXPECT_EQ(gate(R"({"kind": "Global", "image": {"base": "x"}, "run": {"guest": {"user": 5}}})"), V{});
  EXPECT_EQ(gate(R"({"kind": "Project", "run": {"guest": {"user": "root"}}})"),
            V{"run.guest.user: \"root\" is not available in this version (root and declared users) | use agent"});
  EXPECT_EQ(gate(R"({"kind": "Global", "vm": {"warm": {"linux": 2.0}}})"),
            V{"vm.warm.linux: 2 is not available in this version (warm VMs) | set 0, or remove it"});
  // Beyond the 64-bit range: greater than every bound, shown without a value, at the key.
  const auto huge = VersionGate::check(treeFromJSON(R"({"kind": "Global", "vm": {"warm": {"linux": 1e30}}})"));
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(huge[0].problem, "not available in this version (warm VMs)");
  EXPECT_EQ(huge[0].column, 5);
  EXPECT_EQ(gate(R"({"kind": "Global", "vm": {"warm": {"linux": 1e19}}})").size(), 1u);

  const auto hidden = VersionGate::check(treeFromJSON(
      R"({"kind": "Project", "agents": {"a": {"run": {"profile": "direct", "guest": {"user": "root"}}}}, "image": {"runtimes": {"node": {"v": 1}}}})"));
  ASSERT_EQ(hidden.size(), 2u);
  EXPECT_EQ(hidden[0].keyPath, "agents.a.run");
  EXPECT_EQ(hidden[0].problem, "not available in this version (the Project level for one agent)");
  EXPECT_EQ(hidden[0].column, 5);  // at the key
  EXPECT_EQ(hidden[1].keyPath, "image.runtimes");
  EXPECT_EQ(gate(R"({"kind": "Project", "agents": {"a": {"run": null}}})").size(), 1u);
}

TEST(SchemaVersionGate, RefusesOtherSchemas) {
  for (std::string_view quiet : {R"({"schema": 1})", R"({"a": 1})", R"({"schema": "1"})", R"({"schema": -1})",
                                 R"({"schema": 1.0})", R"({"schema": 1.5})"})
    EXPECT_EQ(SchemaVersionGate::check(treeFromJSON(quiet)), std::nullopt) << quiet;
  const auto older = SchemaVersionGate::check(treeFromJSON(R"({"kind": "Global", "schema": 0})"));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->problem, "schema 0 is older than 1, and migrations are not available in this version");
  EXPECT_EQ(older->hint, "rewrite the file for schema 1");
  EXPECT_EQ(older->keyPath, "schema");
  EXPECT_EQ(older->line, 2);
  for (std::string_view newer : {R"({"schema": 2})", R"({"schema": 2.0})"}) {
    const auto d = SchemaVersionGate::check(treeFromJSON(newer));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->problem, "This file was written by a newer Nimbar (schema 2; this version reads schema 1)");
    EXPECT_EQ(d->hint, "update Nimbar, or use a file written for schema 1");
  }
}

TEST(LegacyKeys, ReportsReplacedKeys) {
  const auto found = LegacyKeys::check(treeFromJSON(R"({"changes": {"autoApprove": true, "reviewTiming": "x",
      "autoApprove2": 1, "x": {"autoApprove": {"extra": 1}}}, "projects": {"abc": {"autoApprove": true}, "a.b": {"autoApprove": 1}},
      "vm": {"defaultGuest": "linux"}})"));
  std::vector<std::string> got;
  for (const auto& d : found) {
    got.push_back(d.keyPath + ": " + d.problem + " | " + *d.hint);
    EXPECT_EQ(KeyPath::parse(d.keyPath).description(), d.keyPath);
  }
  EXPECT_EQ(got, (V{"changes.autoApprove: a revision-1 key, replaced by run.changes.apply | use run.changes.apply",
                    "changes.reviewTiming: a revision-1 key, replaced by run.changes.review | use run.changes.review",
                    "projects.abc.autoApprove: a revision-1 key, replaced by run.changes.apply | use run.changes.apply in "
                    "~/.nimbar-preview/projects/abc/config.yaml",
                    "projects[\"a.b\"].autoApprove: a revision-1 key, replaced by run.changes.apply | use run.changes.apply "
                    "in ~/.nimbar-preview/projects/a.b/config.yaml",
                    "vm.defaultGuest: a revision-1 key, replaced by image.os | use image.os"}));
  EXPECT_EQ(found[0].column, 3);  // at the key
  EXPECT_TRUE(LegacyKeys::check(treeFromJSON(R"({"changes": {"autoApprove": {"extra": 1}}})")).size() == 1);
  EXPECT_TRUE(LegacyKeys::check(treeFromJSON(R"({"changes": 1})")).empty());
}

}  // namespace
}  // namespace nimbar::config

#include "config/model/effective_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "config/model/effective_config_builder.h"
#include "config/model/testing/tree_literal.h"
#include "kit/config/config_global.h"
#include "kit/config/config_image.h"
#include "kit/config/config_rule.h"
#include "kit/foundation/canonical_json.h"
#include "kit/foundation/content_hash.h"
#include "kit/foundation/testing.h"

namespace nimbar::config {
namespace {

using L = ConfigLevel;
using nimbar::testing::errorOf;
using testing::treeFromJSON;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void expectGolden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(NIMBAR_SOURCE_DIR) + "/config/model/tests/testdata/" + name;
  if (std::getenv("NIMBAR_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
  EXPECT_EQ(actual, readFile(path)) << actual;
}

EffectiveConfig configOf(const ConfigNode& tree) { return EffectiveConfig(tree, EffectiveOrigins()); }

std::vector<LevelInput> fourLevels() {
  return {
      LevelInput{L::default_, treeFromJSON(R"({"run": {"network": {"mode": "allowlist", "quic": false, "deny": ["a.example"]},
                                                      "vm": {"cpus": 2}}, "app": {"banner": true}})",
                                           "<built-in>")},
      LevelInput{L::global, treeFromJSON(R"({"run": {"vm": {"cpus": 4}, "network": {"deny": ["b.example"]}}})", "/home/u/.nimbar-preview/config.yaml")},
      LevelInput{L::project, treeFromJSON(R"({"run": {"profile": "open-network", "network": {"quic": true,
                                                     "allow": [{"id": "api", "host": "api.example", "port": 443}]}}})",
                                          "/home/u/.nimbar-preview/projects/p.yaml")},
      LevelInput{L::run, treeFromJSON(R"({"run": {"network": {"mode": "blocked"}, "vm": {"cpus": 8}}})", "<run request>")},
  };
}

TEST(EffectiveConfig, OriginsDocumentOfAFourLevelFold) {
  const auto output = EffectiveConfigBuilder::withoutWholeValidation().build(fourLevels(), {});
  const auto& config = output.config;
  // The document is canonical JSON; the golden file holds it indented for reading.
  const auto parsed = nlohmann::json::parse(config.originsJSON());
  expectGolden("four_level_origins.json", parsed.dump(2) + "\n");
  EXPECT_EQ(config.originsJSON(), CanonicalJSON::encode(EffectiveConfig::originsJSONValue(config.origins())));
  const auto& quic = parsed.at("run.network.quic");
  EXPECT_EQ(quic.at("notApplicable").at("reason"), "blocked mode");
  EXPECT_EQ(quic.at("notApplicable").at("because"), "run.network.mode");
  EXPECT_EQ(quic.at("overridden").size(), 1u);
  EXPECT_FALSE(parsed.at("run.network.deny[0]").contains("keyFile"));
  EXPECT_FALSE(parsed.at("run.network.deny[0]").contains("profile"));
  EXPECT_TRUE(parsed.at("run.network.deny[0]").at("overridden").empty());
  EXPECT_EQ(parsed.at("run.guest.user").at("profile"), "open-network");
  EXPECT_EQ(config.run().vm->cpus, 8);
  EXPECT_EQ(config.configHash(), ContentHash::sha256Hex(config.canonicalJSON()));
  EXPECT_EQ(config.configHash(), EffectiveConfig::configHashOf(config.tree()));
  EXPECT_TRUE(ContentHash::isSHA256Hex(config.configHash()));
  EXPECT_EQ(config.canonicalJSON(), EffectiveConfig::canonicalJSONOf(config.tree()));
  EXPECT_EQ(CanonicalJSON::encode(EffectiveConfig::originsJSONValue(EffectiveOrigins())), "{}");
}

TEST(EffectiveConfig, EqualValuesHashAlikeWhateverTheirMarks) {
  const auto one = configOf(treeFromJSON(R"({"run": {"vm": {"cpus": 3}}, "n": 3})", "one.yaml"));
  const auto two = configOf(treeFromJSON(R"({"run": {"vm": {"cpus": 3}}, "n": 3.0})", "two.yaml"));
  EXPECT_EQ(one.configHash(), two.configHash());  // 3 and 3.0 write the same number
  EXPECT_EQ(one.canonicalJSON(), R"({"n":3,"run":{"vm":{"cpus":3}}})");
  EXPECT_FALSE(one == two);
  EXPECT_TRUE(one == configOf(treeFromJSON(R"({"run": {"vm": {"cpus": 3}}, "n": 3})", "one.yaml")));
}

TEST(EffectiveConfig, WritesTheCanonicalTextOfItsJSONValueAndReadsItsNumbersAsThatTextWould) {
  const SourceMark m("f", 1, 1);
  const auto tree = ConfigNode::mapping(
      {{"b", m, ConfigNode::floating(-0.0, m)},
       {"\xF0\x9F\x98\x80", m, ConfigNode::integer(1, m)},  // above U+FFFF: sorts before U+E000-U+FFFF
       {"\xEE\x80\x80", m, ConfigNode::integer(2, m)},
       {"a", m, ConfigNode::string("q\"\\\n\x7f", m)},
       {"b", m, ConfigNode::sequence({ConfigNode::floating(1e21, m), ConfigNode::floating(2.5, m), ConfigNode::null(m),
                                      ConfigNode::floating(1e20, m), ConfigNode::integer(-7, m)},
                                     m)},
       {"c", m, ConfigNode::mapping({}, m)}},
      m);
  EXPECT_EQ(EffectiveConfig::canonicalJSONOf(tree), CanonicalJSON::encode(EffectiveConfig::jsonValue(tree)));
  EXPECT_EQ(EffectiveConfig::configHashOf(tree), CanonicalJSON::hash(EffectiveConfig::jsonValue(tree)));
  // A whole float reads as the integer its canonical text shows; a fraction or 1e21 does not.
  EXPECT_EQ(configOf(treeFromJSON(R"({"run": {"vm": {"cpus": 4.0}}, "images": {"maxAgeDays": -0.0}})")).run().vm->cpus, 4);
  EXPECT_EQ(errorOf([] { configOf(treeFromJSON(R"({"run": {"vm": {"cpus": 1e21}}})")); }).code(), NimbarError::Code::configInvalid);
  EXPECT_EQ(errorOf([] { configOf(treeFromJSON(R"({"run": {"vm": {"cpus": 4.5}}})")); }).code(), NimbarError::Code::configInvalid);
  const auto badText = ConfigNode::mapping({{"a", m, ConfigNode::string("\xFF", m)}}, m);
  EXPECT_EQ(errorOf([&] { EffectiveConfig::canonicalJSONOf(badText); }).message(), "JSON cannot hold text that is not valid UTF-8.");
}

TEST(EffectiveConfig, RefusesNumbersJSONCannotHoldExactly) {
  const auto big = [](std::int64_t n) {
    return ConfigNode::mapping({{"n", SourceMark("f.yaml", 1, 1), ConfigNode::integer(n, SourceMark("f.yaml", 1, 4))}},
                               SourceMark("f.yaml", 1, 1));
  };
  const auto error = errorOf([&] { configOf(big(9007199254740993)); });
  EXPECT_EQ(error.code(), NimbarError::Code::internal);
  EXPECT_EQ(error.message(), "The integer 9007199254740993 at f.yaml:1:4 has no exact JSON number (RFC 8785 uses doubles).");
  EXPECT_NO_THROW(configOf(big(9007199254740992)));
  EXPECT_NO_THROW(configOf(big(std::int64_t{1} << 60)));
  EXPECT_EQ(errorOf([&] { configOf(big(INT64_MAX)); }).code(), NimbarError::Code::internal);

  const auto infinite = ConfigNode::mapping(
      {{"x", SourceMark(), ConfigNode::floating(std::numeric_limits<double>::infinity(), SourceMark())}}, SourceMark());
  EXPECT_EQ(errorOf([&] { configOf(infinite); }).code(), NimbarError::Code::internal);

  // An overridden value is written too, so it is held to the same rule.
  const ValueOrigin origin{L::global, SourceMark("g", 1, 1), std::nullopt, std::nullopt};
  EffectiveOrigins origins({{KeyPath::keys({"n"}), KeyOrigin{origin, {OverriddenValue{origin, big(9007199254740993)}}, std::nullopt}}});
  EXPECT_EQ(errorOf([&] { EffectiveConfig(big(1), origins); }).code(), NimbarError::Code::internal);
}

TEST(EffectiveConfig, ATypeMismatchPointsAtTheDeepestNodeOnItsPath) {
  const struct {
    const char* tree;
    const char* keyPath;
    SourceMark at;
  } cases[] = {
      {R"({"image": {"disk": 5}})", "image.disk", {"t.yaml", 2, 9}},
      {R"({"run": {"vm": {"cpus": "many"}}})", "run.vm.cpus", {"t.yaml", 3, 11}},
      {R"({"run": {"network": {"allow": [{"port": "x"}]}}})", "run.network.allow[0].port", {"t.yaml", 5, 15}},
      {R"({"app": {"banner": 1.5}})", "app.banner", {"t.yaml", 2, 11}},
  };
  for (const auto& c : cases) {
    const auto error = errorOf([&] { configOf(treeFromJSON(c.tree, "t.yaml")); });
    EXPECT_EQ(error.code(), NimbarError::Code::configInvalid) << c.tree;
    EXPECT_EQ(error.message(), "The configuration is not valid: 1 error.");
    ASSERT_EQ(error.diagnostics().size(), 1u) << c.tree;
    const auto& d = error.diagnostics()[0];
    EXPECT_EQ(d.keyPath, c.keyPath);
    EXPECT_EQ(SourceMark(d.filePath, d.line, d.column), c.at) << c.tree;
    EXPECT_EQ(d.problem.rfind("the effective value does not match its schema type (", 0), 0u) << d.problem;
    EXPECT_FALSE(d.hint);
  }
}

TEST(EffectiveConfig, MissingSectionsReadAsAbsent) {
  const auto config = configOf(treeFromJSON(R"({"app": {"banner": true}})"));
  EXPECT_EQ(config.image(), ConfigImage{});
  EXPECT_EQ(config.run(), ConfigRun{});
  EXPECT_EQ(config.value(KeyPath::parse("run.vm")), nullptr);
  EXPECT_EQ(config.value(KeyPath::parse("app.banner"))->boolValue(), true);
  const auto withImage = configOf(treeFromJSON(R"({"image": {"disk": "50GB"}})"));
  EXPECT_EQ(withImage.image().disk, "50GB");
}

TEST(EffectiveConfig, JSONValuesBecomeNodesWithIntegersKept) {
  const SourceMark mark("m", 1, 1);
  const auto n = EffectiveConfig::node(JSONValue::object({{"port", 443}, {"a", 2.5}, {"big", 1e19}, {"neg", -9223372036854775808.0},
                                                          {"list", JSONValue::array({true, nullptr, "x"})}}),
                                       mark);
  EXPECT_EQ(n.keys(), (std::vector<std::string>{"a", "big", "list", "neg", "port"}));
  EXPECT_EQ(n["port"]->kind(), ConfigNode::Kind::integer);
  EXPECT_EQ(n["a"]->kind(), ConfigNode::Kind::floating);
  EXPECT_EQ(n["big"]->kind(), ConfigNode::Kind::floating);  // 2^63 and beyond stay floats
  EXPECT_EQ(n["neg"]->intValue(), INT64_MIN);
  EXPECT_EQ(n.node(KeyPath::parse("list[1]"))->kind(), ConfigNode::Kind::null);
  EXPECT_EQ(n.entry("port")->keyMark, mark);
  EXPECT_EQ(EffectiveConfig::node(JSONValue(std::nan("")), mark).kind(), ConfigNode::Kind::floating);
}

TEST(EffectiveConfigBuilder, RefusalsComeBeforeTheCheckAndCountInTheSummary) {
  int checks = 0;
  const EffectiveConfigBuilder builder([&](const ConfigNode&) {
    ++checks;
    return std::vector<Diagnostic>{Diagnostic("f", 1, 1, "x", "bad")};
  });
  const auto refused = errorOf([&] {
    builder.build({LevelInput{L::global, treeFromJSON(R"({"run": {"image": {"version": "1"}, "network": {"deny": "x"}}})", "g.yaml")},
                   LevelInput{L::run, ConfigNode::string("flat", SourceMark("r", 1, 1))}});
  });
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(refused.message(), "The configuration is not valid: 3 errors.");
  ASSERT_EQ(refused.diagnostics().size(), 3u);
  EXPECT_EQ(refused.diagnostics()[0],
            Diagnostic("g.yaml", 3, 14, "run.image.version", "the global level may not set this key (spec 13.4)",
                       std::string(RefusedValue::notAtThisLevelHint)));
  EXPECT_EQ(refused.diagnostics()[1].hint, std::string(RefusedValue::typeHint));
  EXPECT_EQ(refused.diagnostics()[2].keyPath, "");  // a whole level refused

  const auto counted = [](std::vector<Diagnostic> findings) {
    return errorOf([&] { EffectiveConfigBuilder([&](const ConfigNode&) { return findings; }).build({}); });
  };
  const Diagnostic warning("f", 1, 1, "w", "odd", std::nullopt, std::nullopt, Diagnostic::Severity::warning);
  const Diagnostic error("f", 2, 1, "e", "bad");
  const auto failed = counted({warning, error, warning});
  EXPECT_EQ(failed.message(), "The configuration is not valid: 1 error, 2 warnings.");
  EXPECT_EQ(failed.diagnostics(), (std::vector<Diagnostic>{warning, error, warning}));

  const auto ok = EffectiveConfigBuilder([&](const ConfigNode&) { return std::vector<Diagnostic>{warning, warning}; }).build({});
  EXPECT_EQ(ok.warnings, (std::vector<Diagnostic>{warning, warning}));
  const auto plain = EffectiveConfigBuilder::withoutWholeValidation().build({});
  EXPECT_TRUE(plain.warnings.empty());
  EXPECT_EQ(plain.config.tree(), PrecedenceFold::fold({}).tree);
}

TEST(EffectiveConfigBuilder, PassesDisableResultsThrough) {
  const auto output = EffectiveConfigBuilder::withoutWholeValidation().build(
      {LevelInput{L::project, treeFromJSON(R"({"run": {"network": {"disable": ["r1", "mine"]}}})")},
       LevelInput{L::run, treeFromJSON(R"({"run": {"network": {"allow": [{"id": "r1", "host": "a"}]}}})")}},
      {"mine"});
  ASSERT_EQ(output.droppedAllowRules.size(), 1u);
  EXPECT_EQ(output.droppedAllowRules[0].id, "r1");
  ASSERT_EQ(output.ignoredDisables.size(), 1u);
  EXPECT_EQ(output.ignoredDisables[0].id, "mine");
}

// The whole-tree check the allow-rule tests use: a rule must have a host, a port above 0 and be
// http, as in a settings file.
std::vector<Diagnostic> ruleCheck(const ConfigNode& tree) {
  std::vector<Diagnostic> out;
  const auto* allow = tree.node(PrecedenceFold::allowKey());
  if (allow == nullptr || allow->sequence() == nullptr) return out;
  for (const auto& rule : *allow->sequence()) {
    const auto* port = rule["port"];
    const auto* protocol = rule["protocol"];
    if (rule["host"] == nullptr || (port && port->intValue() == 0) || (protocol && *protocol->stringValue() == "tcp"))
      out.emplace_back(rule.mark().file, rule.mark().line, rule.mark().column, "run.network.allow", "bad rule");
  }
  return out;
}

ConfigRule ruleOf(const char* id, const char* host, std::optional<std::int64_t> port = 443) {
  ConfigRule rule;
  if (id) rule.id = id;
  if (host) rule.host = host;
  rule.port = port;
  return rule;
}

TEST(AddingAllowRule, CreatesTheListAndRecordsWhereTheRuleWasWritten) {
  const auto base = configOf(treeFromJSON(R"({"app": {"banner": true}})"));
  const ValueOrigin at{L::run, SourceMark("<run request>", 1, 1), std::nullopt, std::nullopt};
  const auto added = base.addingAllowRule(ruleOf("api", "api.example"), at, ruleCheck);
  EXPECT_EQ(base.value(PrecedenceFold::allowKey()), nullptr);  // the edited value is unchanged
  const auto* list = added.value(PrecedenceFold::allowKey());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->mark(), at.mark);
  EXPECT_EQ(added.tree().locate(KeyPath::parse("run"))->keyMark, at.mark);
  EXPECT_EQ(added.tree().locate(KeyPath::parse("run.network.allow"))->keyMark, at.mark);
  EXPECT_EQ(added.value(KeyPath::parse("run.network.allow[0].port"))->kind(), ConfigNode::Kind::integer);
  EXPECT_EQ(added.origins()["run.network.allow[0]"]->origin, at);
  EXPECT_EQ(added.origins()["run"], nullptr);
  EXPECT_EQ(added.origins()["run.network"], nullptr);
  EXPECT_EQ(added.allowRulesAddedDuringRun(), (std::vector<std::string>{"api"}));
  EXPECT_NE(added.configHash(), base.configHash());

  const auto again = added.addingAllowRule(ruleOf("api", "other.example"), at, ruleCheck);
  EXPECT_EQ(again.value(PrecedenceFold::allowKey())->sequence()->size(), 1u);
  const auto* account = again.origins()["run.network.allow[0]"];
  ASSERT_EQ(account->overridden.size(), 1u);
  EXPECT_EQ(*account->overridden[0].value["host"]->stringValue(), "api.example");
  EXPECT_EQ(again.allowRulesAddedDuringRun(), (std::vector<std::string>{"api", "api"}));
  const auto document = nlohmann::json::parse(again.originsJSON());
  EXPECT_EQ(document.at("run.network.allow[0]").at("overridden").size(), 1u);
}

TEST(AddingAllowRule, KeepsAStrongerListRecordAndReplacesOnlyTheFirstMatch) {
  const auto output = EffectiveConfigBuilder::withoutWholeValidation().build(
      {LevelInput{L::run, treeFromJSON(R"({"run": {"network": {"allow": [{"id": "x", "host": "a"}, {"id": "y", "host": "b"}]}}})")}});
  // The same id twice can only come from the tree itself.
  const auto config = output.config.addingAllowRule(ruleOf("y", "c"), ValueOrigin{L::project, SourceMark("p", 9, 9), std::nullopt, std::nullopt},
                                                    ruleCheck);
  EXPECT_EQ(config.origins()["run.network.allow"]->level(), L::run);
  EXPECT_EQ(config.value(PrecedenceFold::allowKey())->mark(), output.config.value(PrecedenceFold::allowKey())->mark());
  EXPECT_EQ(config.origins()["run.network.allow[1]"]->level(), L::project);
  EXPECT_EQ(*config.value(KeyPath::parse("run.network.allow[1].host"))->stringValue(), "c");
  EXPECT_EQ(*config.value(KeyPath::parse("run.network.allow[0].host"))->stringValue(), "a");
}

TEST(AddingAllowRule, RefusesWhatAFileCouldNotHoldAndLeavesTheValueAlone) {
  const auto base = configOf(treeFromJSON(R"({"run": {"network": {"allow": []}}})"));
  const ValueOrigin at{L::run, SourceMark("<run request>", 1, 1), std::nullopt, std::nullopt};
  const auto noID = errorOf([&] { base.addingAllowRule(ruleOf(nullptr, "h"), at, ruleCheck); });
  EXPECT_EQ(noID.message(), "An allow rule added during a run needs an id (spec 13.3).");
  EXPECT_EQ(errorOf([&] { base.addingAllowRule(ruleOf("", "h"), at, ruleCheck); }).code(), NimbarError::Code::internal);

  for (const auto& bad : {ruleOf("a", nullptr), ruleOf("a", "h", 0)}) {
    const auto error = errorOf([&] { base.addingAllowRule(bad, at, ruleCheck); });
    EXPECT_EQ(error.code(), NimbarError::Code::configInvalid);
    EXPECT_EQ(error.diagnostics().size(), 1u);
  }
  ConfigRule tcp = ruleOf("t", "h");
  tcp.protocol = ConfigRule::ProtocolValue::tcp;
  EXPECT_EQ(errorOf([&] { base.addingAllowRule(tcp, at, ruleCheck); }).code(), NimbarError::Code::configInvalid);
  EXPECT_TRUE(base.value(PrecedenceFold::allowKey())->sequence()->empty());
  // Without a check, a bare id is added as a mapping with that one entry.
  const auto bare = base.addingAllowRule(ruleOf("only", nullptr, std::nullopt), at,
                                         EffectiveConfigBuilder::withoutWholeValidation().validateWhole());
  EXPECT_EQ(bare.value(KeyPath::parse("run.network.allow[0]"))->keys(), (std::vector<std::string>{"id"}));

  // A null list (a mapping there never makes an effective configuration: the typed read refuses it).
  const auto error = errorOf(
      [&] { configOf(treeFromJSON(R"({"run": {"network": {"allow": null}}})")).addingAllowRule(ruleOf("a", "h"), at, ruleCheck); });
  EXPECT_EQ(error.message(), "run.network.allow in the effective configuration is no list.");
  // The id check comes first.
  EXPECT_EQ(errorOf([&] {
              configOf(treeFromJSON(R"({"run": {"network": {"allow": null}}})")).addingAllowRule(ruleOf(nullptr, "h"), at, ruleCheck);
            }).message(),
            "An allow rule added during a run needs an id (spec 13.3).");
}

}  // namespace
}  // namespace nimbar::config

#include "config/model/precedence_fold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "config/model/testing/tree_literal.h"
#include "kit/config/config_kind.h"

namespace nimbar::config {
namespace {

using L = ConfigLevel;
using testing::treeFromJSON;

struct In {
  L level;
  std::string json;
};

LevelInput input(const In& in) {
  return LevelInput{in.level, treeFromJSON(in.json, std::string(enumText(in.level)) + ".yaml")};
}

std::vector<LevelInput> inputsOf(const std::vector<In>& ins) {
  std::vector<LevelInput> out;
  for (const auto& in : ins) out.push_back(input(in));
  return out;
}

// The tree as compact JSON in entry order, marks left out.
std::string compact(const ConfigNode& node) {
  if (const auto b = node.boolValue()) return *b ? "true" : "false";
  if (const auto i = node.intValue()) return std::to_string(*i);
  if (const auto* s = node.stringValue()) return "\"" + *s + "\"";
  if (const auto* items = node.sequence()) {
    std::string out = "[";
    for (const auto& item : *items) out += (out.size() > 1 ? "," : "") + compact(item);
    return out + "]";
  }
  if (const auto* entries = node.entries()) {
    std::string out = "{";
    for (const auto& e : *entries) out += (out.size() > 1 ? "," : "") + ("\"" + e.key + "\":") + compact(e.value);
    return out + "}";
  }
  return "null";
}

// "run+2@strict!blocked mode": level, count of replaced values, profile, not-applicable reason.
std::string summary(const FoldResult& result, const std::string& path) {
  const auto* origin = result.origins[path];
  if (origin == nullptr) return "";
  std::string out(enumText(origin->level()));
  if (!origin->overridden.empty()) out += "+" + std::to_string(origin->overridden.size());
  if (origin->origin.profile) out += "@" + std::string(enumText(*origin->origin.profile));
  if (origin->notApplicable) out += "!" + origin->notApplicable->reason;
  return out;
}

std::vector<std::string> refusals(const FoldResult& result) {
  std::vector<std::string> out;
  for (const auto& r : result.refused) out.push_back(std::string(enumText(r.level)) + "|" + r.path.description() + "|" + r.reason);
  return out;
}

const std::string kEx = R"("security":{"exclude":[]})";

TEST(PrecedenceFold, FoldsTheEdgeCasesOfEachLevel) {
  const struct Case {
    std::string name;
    std::vector<In> inputs;
    std::string tree;
    std::vector<std::pair<std::string, std::string>> origins;
    std::vector<std::string> refused;
    std::vector<std::string> excludes = {};
  } cases[] = {
      {"no inputs", {}, "{\"run\":{" + kEx + "}}", {{"run.security.exclude", "default"}}, {}},
      {"stronger level wins",
       {{L::run, R"({"run": {"vm": {"cpus": 3}}})"}, {L::default_, R"({"run": {"vm": {"cpus": 1}}})"},
        {L::global, R"({"run": {"vm": {"cpus": 2}}})"}},
       R"({"run":{"vm":{"cpus":3},)" + kEx + "}}",
       {{"run.vm.cpus", "run+2"}, {"run.vm", ""}},
       {}},
      {"a key the level may not set, and the mapping made only for it",
       {{L::global, R"({"run": {"image": {"version": "1"}}, "app": {"banner": false}})"}},
       "{\"run\":{" + kEx + R"(},"app":{"banner":false}})",
       {{"app.banner", "global"}, {"run.image", ""}},
       {"global|run.image.version|the global level may not set this key (spec 13.4)"}},
      {"null then a mapping",
       {{L::default_, R"({"run": {"agent": null}})"}, {L::global, R"({"run": {"agent": {"signIn": "x"}}})"}},
       R"({"run":{"agent":{"signIn":"x"},)" + kEx + "}}",
       {{"run.agent.signIn", "global"}, {"run.agent", ""}},
       {}},
      {"null then an empty mapping the level may write",
       {{L::default_, R"({"run": {"agent": null}})"}, {L::global, R"({"run": {"agent": {}}})"}},
       R"({"run":{"agent":{},)" + kEx + "}}",
       {{"run.agent", "global"}},
       {}},
      {"a value cannot become a mapping",
       {{L::default_, R"({"run": {"agent": "s"}})"}, {L::global, R"({"run": {"agent": {"signIn": "x"}}})"}},
       R"({"run":{"agent":"s",)" + kEx + "}}",
       {{"run.agent", "default"}},
       {"global|run.agent|a value cannot become a mapping"}},
      {"a mapping cannot become a value or null",
       {{L::default_, R"({"run": {"env": {"A": "1"}}})"}, {L::run, R"({"run": {"env": "x"}})"},
        {L::project, R"({"run": {"env": null}})"}},
       R"({"run":{"env":{"A":"1"},)" + kEx + "}}",
       {{"run.env.A", "default"}},
       {"project|run.env|a mapping cannot become a value", "run|run.env|a mapping cannot become a value"}},
      {"an empty mapping over a mapping changes nothing",
       {{L::default_, R"({"run": {"env": {"A": "1"}}})"}, {L::run, R"({"run": {"env": {}}})"}},
       R"({"run":{"env":{"A":"1"},)" + kEx + "}}",
       {{"run.env.A", "default"}, {"run.env", ""}},
       {}},
      {"a list that is no union list is replaced whole",
       {{L::default_, R"({"run": {"ports": ["1:1", "2:2"]}})"}, {L::run, R"({"run": {"ports": ["3:3"]}})"}},
       R"({"run":{"ports":["3:3"],)" + kEx + "}}",
       {{"run.ports", "run+1"}, {"run.ports[0]", ""}},
       {}},
      {"union lists gather and keep the first origin of a common item",
       {{L::default_, R"({"run": {"network": {"deny": ["a", "b"]}}})"},
        {L::project, R"({"run": {"network": {"deny": ["b", "c"]}}})"}},
       R"({"run":{"network":{"deny":["a","b","c"]},)" + kEx + "}}",
       {{"run.network.deny", "project"}, {"run.network.deny[1]", "default"}, {"run.network.deny[2]", "project"}},
       {}},
      {"a union list refuses a scalar and takes an empty list's origin",
       {{L::default_, R"({"run": {"network": {"deny": ["a"]}}})"}, {L::global, R"({"run": {"network": {"deny": "b"}}})"},
        {L::project, R"({"run": {"network": {"deny": []}}})"}},
       R"({"run":{"network":{"deny":["a"]},)" + kEx + "}}",
       {{"run.network.deny", "project"}, {"run.network.deny[0]", "default"}},
       {"global|run.network.deny|a union list takes a list; nothing is removed"}},
      {"a union list the level may not set, and a value where a list belongs at any level",
       {{L::default_, R"({"run": {"changes": {"protected": "x"}}})"},
        {L::global, R"({"run": {"network": {"allowPrivate": ["10.0.0.0/8"]}, "changes": {"protected": ["a"]}}})"}},
       "{\"run\":{" + kEx + R"(,"changes":{"protected":["a"]}}})",
       {{"run.changes.protected", "global"}, {"run.network", ""}},
       {"default|run.changes.protected|a union list takes a list; nothing is removed",
        "global|run.network.allowPrivate|the global level may not set this key (spec 13.4)"}},
      {"allow rules are replaced by id",
       {{L::global, R"({"run": {"network": {"allow": [{"id": "r1", "host": "a"}, {"host": "b"}]}}})"},
        {L::run, R"({"run": {"network": {"allow": [{"id": "r1", "host": "c"}, {"host": "b"}, {"host": "d"}]}}})"}},
       "{\"run\":{" + kEx + R"(,"network":{"allow":[{"id":"r1","host":"c"},{"host":"b"},{"host":"d"}]}}})",
       {{"run.network.allow", "run"}, {"run.network.allow[0]", "run+1"}, {"run.network.allow[1]", "global"},
        {"run.network.allow[2]", "run"}},
       {}},
      {"a profile expands at its level",
       {{L::project, R"({"run": {"profile": "open-network"}})"}},
       "{\"run\":{" + kEx +
           R"(,"filesystem":{"mode":"isolated"},"network":{"mode":"open"},"guest":{"user":"agent"},"changes":{"apply":"manual"},"profile":"open-network"}})",
       {{"run.network.mode", "project@open-network"}, {"run.changes.apply", "project@open-network"}, {"run.profile", "project"}},
       {}},
      {"an explicit dimension beats its profile; not-applicable marks follow the folded modes",
       {{L::project, R"({"run": {"profile": "strict", "network": {"mode": "blocked", "quic": true}}})"}},
       "{\"run\":{" + kEx +
           R"(,"filesystem":{"mode":"isolated"},"network":{"mode":"blocked","quic":true},"guest":{"user":"agent"},"changes":{"apply":"manual"},"profile":"strict"}})",
       {{"run.network.mode", "project+1"}, {"run.network.quic", "project!blocked mode"}},
       {}},
      {"a name that is no profile sets nothing",
       {{L::project, R"({"run": {"profile": "loose"}})"}},
       "{\"run\":{" + kEx + R"(,"profile":"loose"}})",
       {{"run.profile", "project"}},
       {R"(project|run.profile|"loose" is not a profile, so it sets no dimension)"}},
      {"a profile dimension whose path is blocked",
       {{L::default_, R"({"run": {"network": "off"}})"}, {L::project, R"({"run": {"profile": "strict"}})"}},
       R"({"run":{"network":"off",)" + kEx +
           R"(,"filesystem":{"mode":"isolated"},"guest":{"user":"agent"},"changes":{"apply":"manual"},"profile":"strict"}})",
       {{"run.network", "default"}},
       {"project|run.network.mode|a mapping cannot become a value"}},
      {"disables remove allow rules of any level",
       {{L::project, R"({"run": {"network": {"disable": ["r1", 7]}}})"},
        {L::run, R"({"run": {"network": {"allow": [{"id": "r1", "host": "a"}, {"id": "r2", "host": "b"}]}}})"}},
       "{\"run\":{" + kEx + R"(,"network":{"disable":["r1",7],"allow":[{"id":"r2","host":"b"}]}}})",
       {{"run.network.allow[0]", "run"}, {"run.network.allow[1]", ""}, {"run.network.disable", "project"}},
       {}},
      {"a level that is no mapping",
       {{L::run, R"(["a"])"}, {L::global, R"({"app": {"banner": true}})"}},
       "{\"run\":{" + kEx + R"(},"app":{"banner":true}})",
       {},
       {"run||a level must be a mapping"}},
      {"built-in excludes follow the default level's own and precede the others",
       {{L::global, R"({"run": {"security": {"exclude": ["g", "Y"]}}})"},
        {L::default_, R"({"run": {"security": {"exclude": ["own", "X"]}}})"}},
       R"({"run":{"security":{"exclude":["own","X","Y","g"]}}})",
       {{"run.security.exclude", "global"}, {"run.security.exclude[1]", "default"}, {"run.security.exclude[2]", "default"}},
       {},
       {"X", "Y"}},
      {"a value blocks the seeded excludes",
       {{L::default_, R"({"run": {"security": "off"}})"}},
       R"({"run":{"security":"off"}})",
       {{"run.security", "default"}},
       {"default|run.security.exclude|a value cannot become a union list"},
       {"X"}},
      {"projectAgent sets keys under run only",
       {{L::projectAgent, R"({"auto": {"model": "x"}, "run": {"vm": {"cpus": 2}}})"}},
       "{\"run\":{" + kEx + R"(,"vm":{"cpus":2}}})",
       {{"run.vm.cpus", "projectAgent"}},
       {"projectAgent|auto.model|the projectAgent level may not set this key (spec 13.4)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = PrecedenceFold::fold(inputsOf(c.inputs), {}, c.excludes);
    EXPECT_EQ(compact(result.tree), c.tree);
    for (const auto& [path, expected] : c.origins) EXPECT_EQ(summary(result, path), expected) << path;
    EXPECT_EQ(refusals(result), c.refused);
    // Every key path of the tree has an account except the root, mappings that hold keys and what
    // stands inside an accounted value (a plain list's items, an allow rule's fields).
    result.tree.walk([&](const KeyPath& path, const ConfigNode& node, const SourceMark*) {
      const auto& lists = PrecedenceFold::unionLists();
      const bool unionItem = !path.isRoot() && path.components().back().isIndex() &&
                             std::count(lists.begin(), lists.end(), path.parent()) > 0;
      bool expected = unionItem || (!path.isRoot() && !(node.entries() && !node.entries()->empty()));
      for (KeyPath above = path.parent(); !unionItem && !above.isRoot(); above = above.parent())
        if (result.origins[above] != nullptr) expected = false;
      EXPECT_EQ(result.origins[path] != nullptr, expected) << path.description();
    });
  }
}

TEST(PrecedenceFold, WithoutInputsHoldsOnlyTheBuiltInExcludes) {
  const auto result = PrecedenceFold::fold({});
  EXPECT_EQ(result.tree.mark(), PrecedenceFold::builtInExcludeMark());
  const auto* list = result.value(PrecedenceFold::excludeKey());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->sequence()->size(), 16u);
  EXPECT_EQ(*list->sequence()->front().stringValue(), ".env");
  const auto* first = result.origins["run.security.exclude[0]"];
  EXPECT_EQ(first->origin, (ValueOrigin{L::default_, PrecedenceFold::builtInExcludeMark(), std::nullopt, std::nullopt}));
  EXPECT_EQ(result.origins["run.security.exclude"]->origin.keyMark, PrecedenceFold::builtInExcludeMark());
  EXPECT_TRUE(result.refused.empty());
}

TEST(PrecedenceFold, ShufflingTheInputsChangesNothing) {
  const std::vector<In> ordered = {
      {L::default_, R"({"run": {"vm": {"cpus": 1}, "network": {"deny": ["a"]}}})"},
      {L::global, R"({"run": {"vm": {"cpus": 2}, "network": {"deny": ["b"]}, "profile": "open-network"}})"},
      {L::project, R"({"run": {"network": {"deny": ["c"], "disable": ["x"]}}})"},
      {L::projectAgent, R"({"run": {"vm": {"cpus": 4}}})"},
      {L::run, R"({"run": {"network": {"allow": [{"id": "x", "host": "h"}], "mode": "blocked"}}})"},
  };
  const auto expected = PrecedenceFold::fold(inputsOf(ordered));
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    auto shuffled = inputsOf(ordered);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    EXPECT_EQ(PrecedenceFold::fold(shuffled), expected);
  }
  // Two inputs of one level keep their order: the later folds over the earlier.
  const auto twice = PrecedenceFold::fold(inputsOf({{L::global, R"({"run": {"vm": {"cpus": 2}}})"},
                                                    {L::global, R"({"run": {"vm": {"cpus": 5}}})"}}));
  EXPECT_EQ(twice.value(KeyPath::parse("run.vm.cpus"))->intValue(), 5);
}

TEST(PrecedenceFold, ARefusedEntryLeavesTheTreeAsFoldingWithoutIt) {
  const auto with = PrecedenceFold::fold(inputsOf({
      {L::default_, R"({"run": {"env": {"A": "1"}, "vm": {"cpus": 1}}})"},
      {L::global, R"({"run": {"vm": {"cpus": 2}, "image": {"version": "9"}, "env": "flat"}})"},
  }));
  const auto without = PrecedenceFold::fold(inputsOf({
      {L::default_, R"({"run": {"env": {"A": "1"}, "vm": {"cpus": 1}}})"},
      {L::global, R"({"run": {"vm": {"cpus": 2}}})"},
  }));
  EXPECT_EQ(with.refused.size(), 2u);
  EXPECT_TRUE(with.tree.isEqualIgnoringMarks(without.tree));
  EXPECT_EQ(with.origins.paths(), without.origins.paths());
}

TEST(PrecedenceFold, ReplacedValuesAreKeptOldestFirst) {
  const auto result = PrecedenceFold::fold(inputsOf({{L::default_, R"({"run": {"vm": {"cpus": 1}}})"},
                                                     {L::global, R"({"run": {"vm": {"cpus": 2}}})"},
                                                     {L::run, R"({"run": {"vm": {"cpus": 3}}})"}}));
  const auto* origin = result.origins["run.vm.cpus"];
  ASSERT_EQ(origin->overridden.size(), 2u);
  EXPECT_EQ(origin->overridden[0].value.intValue(), 1);
  EXPECT_EQ(origin->overridden[0].origin.level, L::default_);
  EXPECT_EQ(origin->overridden[1].value.intValue(), 2);
  EXPECT_EQ(origin->overridden[1].origin.mark, SourceMark("global.yaml", 3, 11));
  EXPECT_EQ(origin->origin.keyMark, SourceMark("run.yaml", 3, 5));

  // A key written twice in one mapping: the second folds over the first at the same level.
  const SourceMark m("f", 1, 1);
  const auto doubled = ConfigNode::mapping(
      {{"run", m, ConfigNode::mapping({{"vm", m, ConfigNode::mapping({{"cpus", SourceMark("f", 3, 1), ConfigNode::integer(1, m)},
                                                                     {"cpus", SourceMark("f", 4, 1), ConfigNode::integer(2, m)}},
                                                                    m)}},
                                      m)}},
      m);
  const auto folded = PrecedenceFold::fold({LevelInput{L::global, doubled}});
  EXPECT_EQ(folded.value(KeyPath::parse("run.vm.cpus"))->intValue(), 2);
  EXPECT_EQ(summary(folded, "run.vm.cpus"), "global+1");
  EXPECT_EQ(folded.origins["run.vm.cpus"]->origin.keyMark, SourceMark("f", 4, 1));
}

TEST(PrecedenceFold, DisablesSpareAgentRulesAndTheFirstDisableWins) {
  const auto result = PrecedenceFold::fold(
      inputsOf({{L::agent, R"({"run": {"network": {"disable": ["r1", "mine", {"id": "r2"}]}}})"},
                {L::project, R"({"run": {"network": {"disable": ["r1", "mine", "nobody"]}}})"},
                {L::run, R"({"run": {"network": {"allow": [{"id": "r1", "host": "a"}, {"id": "mine", "host": "b"}, {"host": "c"}]}}})"}}),
      {"mine"});
  ASSERT_EQ(result.droppedAllowRules.size(), 1u);
  const auto& dropped = result.droppedAllowRules[0];
  EXPECT_EQ(dropped.id, "r1");
  EXPECT_EQ(dropped.origin.level, L::run);
  EXPECT_EQ(dropped.disabledBy.level, L::agent);  // the project's equal entry was never added
  EXPECT_EQ(compact(dropped.rule), R"({"id":"r1","host":"a"})");
  ASSERT_EQ(result.ignoredDisables.size(), 1u);
  EXPECT_EQ(result.ignoredDisables[0].id, "mine");
  EXPECT_EQ(compact(*result.value(PrecedenceFold::allowKey())), R"([{"id":"mine","host":"b"},{"host":"c"}])");
  EXPECT_EQ(compact(*result.value(PrecedenceFold::disableKey())), R"(["r1","mine",{"id":"r2"},"nobody"])");

  const auto none = PrecedenceFold::fold(inputsOf({{L::run, R"({"run": {"network": {"allow": [{"id": "r1"}]}}})"}}));
  EXPECT_TRUE(none.droppedAllowRules.empty());
  EXPECT_TRUE(none.ignoredDisables.empty());
}

TEST(LevelInput, TakesTheTopKeysEachKindFolds) {
  const auto project = treeFromJSON(
      R"({"schema": 1, "kind": "Project", "project": {"path": "~/p"}, "run": {"vm": {"cpus": 2}}, "auto": {}, "mcp": {},
          "image": {}, "agents": {"codex": {"run": {"vm": {"cpus": 4}}, "enabled": true}, "droid": {"enabled": true}}})",
      "project.yaml");
  const auto keysOf = [](const LevelInput& in) { return in.tree.keys(); };
  auto inputs = LevelInput::levels(project, ConfigKind::project, std::string("codex"));
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].level, L::project);
  EXPECT_EQ(keysOf(inputs[0]), (std::vector<std::string>{"run", "auto", "mcp", "image"}));
  EXPECT_EQ(inputs[0].tree.mark(), project.mark());
  EXPECT_EQ(inputs[1].level, L::projectAgent);
  EXPECT_EQ(keysOf(inputs[1]), (std::vector<std::string>{"run"}));
  EXPECT_EQ(inputs[1].tree.mark(), project.markAt(KeyPath::parse("agents.codex")));
  EXPECT_EQ(inputs[1].tree["run"]->node(KeyPath::parse("vm.cpus"))->intValue(), 4);
  EXPECT_EQ(LevelInput::levels(project, ConfigKind::project, std::string("droid")).size(), 1u);
  EXPECT_EQ(LevelInput::levels(project, ConfigKind::project).size(), 1u);

  const auto global = treeFromJSON(R"({"schema": 1, "kind": "Global", "app": {}, "run": {}})");
  inputs = LevelInput::levels(global, ConfigKind::global);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(keysOf(inputs[0]), (std::vector<std::string>{"app", "run"}));
  EXPECT_TRUE(LevelInput::levels(global, ConfigKind::baseImage).empty());
  inputs = LevelInput::levels(global, ConfigKind::agent);
  EXPECT_EQ(keysOf(inputs[0]), (std::vector<std::string>{"run"}));
  EXPECT_EQ(inputs[0].level, L::agent);

  const auto list = testing::valueFromJSON("[1]", SourceMark("list.yaml", 1, 1));
  for (const auto kind : {ConfigKind::agent, ConfigKind::global, ConfigKind::project}) {
    inputs = LevelInput::levels(list, kind, std::string("codex"));
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].tree, ConfigNode::mapping({}, SourceMark("list.yaml", 1, 1)));
  }
}

TEST(PrecedenceFold, EveryUnionListGathersAcrossLevels) {
  for (const auto& list : PrecedenceFold::unionLists()) {
    const auto& c = list.components();
    const std::string one = R"({"run": {")" + c[1].keyText() + R"(": {")" + c[2].keyText() + R"(": ["a"]}}})";
    const std::string two = R"({"run": {")" + c[1].keyText() + R"(": {")" + c[2].keyText() + R"(": ["b"]}}})";
    const auto result = PrecedenceFold::fold({LevelInput{L::default_, treeFromJSON(one)}, LevelInput{L::default_, treeFromJSON(two)}}, {}, {});
    EXPECT_EQ(compact(*result.value(list)), R"(["a","b"])") << list.description();
  }
}

TEST(PrecedenceFold, LevelRulesFollowTheKeyTables) {
  const auto p = [](const char* text) { return KeyPath::parse(text); };
  EXPECT_TRUE(PrecedenceFold::maySet(p("no.such.key"), L::default_));
  EXPECT_TRUE(PrecedenceFold::maySet(p("run.network.allow[3].host"), L::run));
  EXPECT_FALSE(PrecedenceFold::maySet(p("run.network.allowPrivate[0]"), L::run));
  EXPECT_FALSE(PrecedenceFold::maySet(p("auto.model"), L::projectAgent));
  EXPECT_TRUE(PrecedenceFold::maySet(p("auto.model"), L::project));
  EXPECT_FALSE(PrecedenceFold::maySet(KeyPath(), L::global));
  EXPECT_FALSE(PrecedenceFold::maySet(KeyPath(), L::projectAgent));
  EXPECT_FALSE(PrecedenceFold::isSection(p("run.ports[0]"), L::run));
  EXPECT_FALSE(PrecedenceFold::isSection(p("no.such"), L::default_));
  for (const auto level : enumCases<ConfigLevel>()) {
    EXPECT_EQ(PrecedenceFold::isSection(KeyPath(), level), level != L::projectAgent);
    EXPECT_EQ(PrecedenceFold::isSection(p("agents.anyone.run"), level), level != L::projectAgent);
  }
  EXPECT_TRUE(PrecedenceFold::isSection(p("run.filesystem"), L::projectAgent));
}

}  // namespace
}  // namespace nimbar::config

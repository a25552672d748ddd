// The schema pass over whole files: reading the kind, the checks of each file kind with their
// exact findings in file order, the level of every run key, and the throwing form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/model/testing/tree_literal.h"
#include "config/validation/schema_checks.h"
#include "config/validation/schema_pass.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::config {
namespace {

using testing::treeFromJSON;

// One line per finding: "line:column key.path: problem | hint".
std::vector<std::string> lines(const std::vector<Diagnostic>& findings) {
  std::vector<std::string> out;
  for (const auto& d : findings)
    out.push_back(std::to_string(d.line) + ":" + std::to_string(d.column) + " " + d.keyPath + ": " + d.problem +
                  " | " + d.hint.value_or("<none>"));
  return out;
}

void print(const std::vector<std::string>& got) {
  for (const auto& line : got) std::cout << "      R\"(" << line << ")\",\n";
}

TEST(SchemaPass, ReadsTheKindOrSaysWhyNot) {
  const std::string hint = "write the kind of the file: one of Agent, BaseImage, Global, Project";
  struct Case {
    std::string json;
    std::vector<std::string> findings;
  };
  const std::vector<Case> cases = {
      {"null", {"0:1 : the file must be a mapping, not null | write the file as keys and values, starting with schema and kind"}},
      {"[1]", {"1:3 : the file must be a mapping, not a sequence | write the file as keys and values, starting with schema and kind"}},
      {R"({"kind": "agent"})", {"1:7 kind: \"agent\" is not one of Agent, BaseImage, Global, Project | " + hint}},
      {R"({"kind": 5})", {"1:7 kind: 5 is not one of Agent, BaseImage, Global, Project | " + hint}},
      // No kind: that one finding, whatever else is wrong.
      {R"({"schema": "x", "storage": 1})", {"1:1 : missing required key `kind` | " + hint}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto got = lines(SchemaPass::check(treeFromJSON(c.json)));
    if (got != c.findings) print(got);
    EXPECT_EQ(got, c.findings);
  }
  EXPECT_EQ(SchemaPass::kindNames(), (std::vector<std::string>{"Agent", "BaseImage", "Global", "Project"}));
  EXPECT_EQ(std::get<ConfigKind>(SchemaPass::kindOf(treeFromJSON(R"({"kind": "BaseImage"})"))), ConfigKind::baseImage);
  EXPECT_EQ(SchemaPass::level(ConfigKind::baseImage), std::nullopt);
  EXPECT_EQ(SchemaPass::level(ConfigKind::agent), SchemaLevel::agent);
  EXPECT_EQ(SchemaPass::level(ConfigKind::global), SchemaLevel::global);
  EXPECT_EQ(SchemaPass::level(ConfigKind::project), SchemaLevel::project);
}

TEST(SchemaPass, WithAnExpectedKindTheFileIsCheckedAsThatKind) {
  {
    const auto got = lines(SchemaPass::check(treeFromJSON(R"({"kind": "Global", "schema": 1, "storage": {}})"),
                                             ConfigKind::agent));
    const std::vector<std::string> want = {
        R"(1:1 : missing required key `id` | add `id`)",
        R"(1:7 kind: must be "Agent", not "Global" | write "Agent")",
        R"(3:1 storage: unknown key `storage` | remove it; the keys allowed here are baseImage, definition, id, kind, run, schema)",
    };
    if (got != want) print(got);
    EXPECT_EQ(got, want);
  }
  {
    const auto got = lines(SchemaPass::check(treeFromJSON(R"({"schema": 1})"), ConfigKind::agent));
    const std::vector<std::string> want = {
        R"(1:1 : missing required key `id` | add `id`)",
        R"(1:1 : missing required key `kind` | add `kind`)",
    };
    if (got != want) print(got);
    EXPECT_EQ(got, want);
  }
  {
    const auto got = lines(SchemaPass::check(treeFromJSON("[1]"), ConfigKind::project));
    const std::vector<std::string> want = {
        R"(1:3 : must be a mapping, not a sequence | write keys and values, one key per line)"};
    EXPECT_EQ(got, want);
  }
}

TEST(SchemaPass, AnAgentFile) {
  const auto tree = treeFromJSON(R"({
    "schema": -1, "kind": "Agent", "ID": "x", "definition": [1],
    "baseImage": {"version": 0},
    "run": {"ports": ["3000"], "agent": {"modle": "x", "args": ["a", 5], "model": "opus"},
            "image": {"version": 3}, "env": {"A": "1"}, "changes": {"limits": {"maxFiles": -1}}}})",
                                 "agent.yaml");
  const auto got = lines(SchemaPass::check(tree));
  const std::vector<std::string> want = {
      R"(1:1 : missing required key `id` | add `id`)",
      R"(1:9 schema: -1 is less than the minimum 0 | use a value of at least 0)",
      R"(3:1 ID: unknown key `ID`; did you mean `id` | rename it to `id`, or remove it)",
      R"(5:5 definition: must be a mapping, not a sequence | write keys and values, one key per line)",
      R"(7:12 baseImage.version: 0 is less than the minimum 1 | use a value of at least 1)",
      R"(9:3 run.ports: cannot be set in an Agent file | set it in a Project file or for a single run)",
      R"(12:5 run.agent.modle: unknown key `modle`; did you mean `model` | rename it to `model`, or remove it)",
      R"(15:9 run.agent.args[1]: must be a string, not an integer | write text; put it in quotes if it reads as a number, a boolean or null)",
      R"(18:5 run.image.version: cannot be set in an Agent file | set it for a single run)",
      R"(22:5 run.changes.limits: cannot be set in an Agent file | set it in the Global file or in a Project file)",
  };
  if (got != want) print(got);
  EXPECT_EQ(got, want);
}

TEST(SchemaPass, AGlobalFile) {
  const auto tree = treeFromJSON(R"({
    "kind": "Project", "schema": 2,
    "vm": {"memoryBudgetPercent": 95, "profiles": {"Big": {"cpus": 2}, "small": {"cpus": 1, "memory": "16 gb"}}},
    "storage": ["x"],
    "run": {"changes": {"protectedDefaults": "yes"}, "network": {"disable": ["a"], "allowPrivate": ["10.0.0.0/8"]}},
    "advanced": {"LogLevel": "info"},
    "agents": {"1bad": {"enabled": "yes"}}})",
                                 "global.yaml");
  const auto got = lines(SchemaPass::check(tree, ConfigKind::global));
  const std::vector<std::string> want = {
      R"(1:7 kind: must be "Global", not "Project" | write "Global")",
      R"(2:9 schema: 2 is more than the maximum 1 | use a value from 0 to 1)",
      R"(4:24 vm.memoryBudgetPercent: 95 is more than the maximum 90 | use a value from 25 to 90)",
      R"(6:5 vm.profiles.Big: key `Big` does not match the pattern ^[a-z][a-z0-9-]*$ | rename the key so it matches ^[a-z][a-z0-9-]*$)",
      R"(7:7 vm.profiles.Big: missing required key `memory` | add `memory`)",
      R"(10:15 vm.profiles.small.memory: "16 gb" does not match the pattern ^[1-9][0-9]* ?(MB|GB)$ | write a whole number and MB or GB, for example 16GB or 20 MB)",
      R"(12:5 storage: must be a mapping, not a sequence | write keys and values, one key per line)",
      R"(15:24 run.changes.protectedDefaults: must be a boolean, not a string | write true or false)",
      R"(17:5 run.network.disable: cannot be set in the Global file | set it in an Agent file or in a Project file)",
      R"(19:5 run.network.allowPrivate: cannot be set in the Global file | set it in a Project file)",
      R"(22:3 advanced.LogLevel: unknown key `LogLevel`; did you mean `logLevel` | rename it to `logLevel`, or remove it)",
      R"(24:3 agents.1bad: key `1bad` does not match the pattern ^[a-z][a-z0-9-]*$ | rename the key so it matches ^[a-z][a-z0-9-]*$)",
      R"(25:14 agents.1bad.enabled: must be a boolean, not a string | write true or false)",
  };
  if (got != want) print(got);
  EXPECT_EQ(got, want);
}

TEST(SchemaPass, AProjectFile) {
  const auto tree = treeFromJSON(R"({
    "kind": "Project", "schema": 1,
    "project": {"id": "payments-api-3f9a2c", "name": "  "},
    "agents": {"Claude": {"run": {"changes": {"protectedDefaults": true}}, "extra": 1}},
    "image": {"os": "windows", "files": [{"from": "notes/a", "mode": 755}], "imagee": 1},
    "run": {"ports": ["3000", "8080:3000", 80], "network": {"allow": [{"host": "*.example.com", "hosts": 1}, "x"]}},
    "storage": {}})",
                                 "project.yaml");
  const auto got = lines(SchemaPass::check(tree));
  const std::vector<std::string> want = {
      R"(4:3 project: missing required key `path` | add `path`)",
      R"(5:9 project.name: "  " does not match the pattern \S | write a value that matches \S)",
      R"(7:3 agents.Claude: key `Claude` does not match the pattern ^[a-z][a-z0-9-]*$ | rename the key so it matches ^[a-z][a-z0-9-]*$)",
      R"(10:9 agents.Claude.run.changes.protectedDefaults: cannot be set in a Project file | set it in the Global file)",
      R"(11:5 agents.Claude.extra: unknown key `extra` | remove it; the keys allowed here are run)",
      R"(13:7 image.os: "windows" is not one of linux, macos | use one of the listed values)",
      R"(16:7 image.files[0]: missing required key `to` | add `to`)",
      R"(16:13 image.files[0].from: "notes/a" does not match the pattern ^(/|~/).*$ | write an absolute path, or one that starts with ~/)",
      R"(17:13 image.files[0].mode: must be a string, not an integer | quote the mode, for example "0755")",
      R"(18:3 image.imagee: unknown key `imagee` | remove it; the keys allowed here are arch, base, build, disk, distro, env, files, os, packages, rosetta, runtimes, steps, tools, users, verify)",
      R"(23:7 run.ports[2]: must be a string, not an integer | write a port such as 3000, or a host port and a guest port such as 8080:3000)",
      R"(27:9 run.network.allow[0]: missing required key `id` | add `id`)",
      R"(28:9 run.network.allow[0].hosts: unknown key `hosts`; did you mean `host` | rename it to `host`, or remove it)",
      R"(29:9 run.network.allow[1]: must be a mapping, not a string | write keys and values, one key per line)",
      R"(30:1 storage: unknown key `storage` | remove it; the keys allowed here are agents, auto, image, kind, mcp, project, run, schema)",
  };
  if (got != want) print(got);
  EXPECT_EQ(got, want);
}

TEST(SchemaPass, ABaseImageFile) {
  const auto tree = treeFromJSON(R"({
    "schema": 1, "kind": "BaseImage", "name": ".hidden", "from": "Ubuntu-24.04", "os": "Linux",
    "agents": ["claude-code", 5], "env": {"1X": 8080}, "users": [{"uid": 0}], "version": 2})",
                                 "base.yaml");
  const auto got = lines(SchemaPass::check(tree));
  const std::vector<std::string> want = {
      R"(3:7 name: ".hidden" does not match the pattern ^[a-z0-9][a-z0-9._-]*$ | use lowercase letters, digits, dots, hyphens and underscores)",
      R"(4:7 from: "Ubuntu-24.04" does not match the pattern ^[a-z0-9][a-z0-9._-]*$ | write a base definition name such as ubuntu-24.04)",
      R"(5:5 os: "Linux" is not one of linux, macos | use "linux")",
      R"(8:5 agents[1]: must be a string, not an integer | write text; put it in quotes if it reads as a number, a boolean or null)",
      R"(10:3 env.1X: key `1X` does not match the pattern ^[A-Za-z_][A-Za-z0-9_]*$ | rename the key so it matches ^[A-Za-z_][A-Za-z0-9_]*$)",
      R"(10:7 env.1X: must be a string, not an integer | write text; put it in quotes if it reads as a number, a boolean or null)",
      R"(13:5 users[0]: missing required key `name` | add `name`)",
      R"(13:10 users[0].uid: 0 is less than the minimum 1 | use a value of at least 1)",
      R"(14:1 version: unknown key `version` | remove it; the keys allowed here are agents, env, files, from, kind, name, os, packages, runtimes, schema, steps, tools, users)",
  };
  if (got != want) print(got);
  EXPECT_EQ(got, want);
}

TEST(SchemaPass, SortsByLineColumnAndKeyPathKeepingTies) {
  // Findings placed by hand at one mark: key paths order them, equal ones keep their order.
  const SourceMark mark{"f", 2, 3};
  std::vector<Diagnostic> made = {
      SchemaFinding::make(mark, KeyPath::keys({"b"}), "first b", "h"),
      SchemaFinding::make(mark, KeyPath::keys({"a", "b"}), "a.b", "h"),
      SchemaFinding::make(mark, KeyPath::keys({"a"}), "a", "h"),
      SchemaFinding::make(mark, KeyPath::keys({"b"}), "second b", "h"),
      SchemaFinding::make({"f", 1, 9}, KeyPath::keys({"z"}), "z", "h"),
  };
  std::stable_sort(made.begin(), made.end(), [](const Diagnostic& x, const Diagnostic& y) {
    return std::tie(x.line, x.column, x.keyPath) < std::tie(y.line, y.column, y.keyPath);
  });
  std::vector<std::string> problems;
  for (const auto& d : made) problems.push_back(d.problem);
  EXPECT_EQ(problems, (std::vector<std::string>{"z", "a", "a.b", "first b", "second b"}));
}

TEST(SchemaPass, ValidateThrowsWithEveryFindingInFileOrder) {
  const auto clean = ConfigDocument::fromRawText("g.yaml", treeFromJSON(R"({"kind": "Global", "schema": 1})"), "");
  EXPECT_NO_THROW(SchemaPass::validate(clean));
  const auto bad = ConfigDocument::fromRawText(
      "g.yaml", treeFromJSON(R"({"kind": "Global", "schema": 1, "vm": {"warm": {"linux": -1}}, "zz": 1})"), "");
  try {
    SchemaPass::validate(bad);
    FAIL() << "no error";
  } catch (const NimbarError& error) {
    EXPECT_EQ(error.code(), NimbarError::Code::configInvalid);
    ASSERT_EQ(error.diagnostics().size(), 2u);
    EXPECT_EQ(error.diagnostics()[0].keyPath, "vm.warm.linux");
    EXPECT_EQ(error.diagnostics()[1].keyPath, "zz");
    EXPECT_EQ(std::string(error.what()), "The configuration is not valid: 2 errors.");
  }
}

// Where each run key may be set, as the schema's summary gives it.
TEST(SchemaPass, TheLevelOfEveryRunKey) {
  const std::string any = "GAPR";
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"run.profile", any}, {"run.agent.signIn", any}, {"run.changes.apply", any}, {"run.guest.user", any},
      {"run.vm.cpus", any}, {"run.vm.memory", any}, {"run.vm.profile", any}, {"run.filesystem.mode", any},
      {"run.network.allow", any}, {"run.network.blockAddresses", any}, {"run.network.blockCountries", any},
      {"run.network.deny", any}, {"run.network.mode", any}, {"run.network.quic", any},
      {"run.network.tlsPassthrough", any}, {"run.agent", any}, {"run.agent.mcp", any}, {"run.changes", any},
      {"run.context", any}, {"run.filesystem", any}, {"run.filesystem.direct", any}, {"run.guest", any},
      {"run.image", any}, {"run.network", any}, {"run.network.registry", any}, {"run.security", any},
      {"run.vm", any},
      {"run.context.atAct", "GPR"}, {"run.context.size", "GPR"},
      {"run.env", "APR"}, {"run.agent.args", "APR"}, {"run.agent.effort", "APR"}, {"run.agent.model", "APR"},
      {"run.ports", "PR"}, {"run.agent.mcp.allow", "PR"}, {"run.filesystem.volumes", "PR"},
      {"run.image.version", "R"},
      {"run.agent.hookSet", "GP"}, {"run.changes.limits", "GP"}, {"run.changes.limits.maxBytes", "GP"},
      {"run.changes.limits.maxDeletionPercent", "GP"}, {"run.changes.limits.maxDeletions", "GP"},
      {"run.changes.limits.maxFiles", "GP"}, {"run.changes.openReviewWindow", "GP"}, {"run.changes.protected", "GP"},
      {"run.changes.review", "GP"}, {"run.context.actAt", "GP"}, {"run.context.warnAt", "GP"},
      {"run.security.exclude", "GP"}, {"run.filesystem.vmLocal", "GP"}, {"run.filesystem.direct.snapshot", "GP"},
      {"run.network.recordBodies", "GP"}, {"run.network.registry.cooldownDays", "GP"},
      {"run.network.registry.installScripts", "GP"},
      {"run.agent.importSettings", "AP"}, {"run.agent.skipPermissions", "AP"}, {"run.network.disable", "AP"},
      {"run.changes.protectedDefaults", "G"},
      {"run.network.allowPrivate", "P"},
  };
  struct Context {
    ConfigKind kind;
    char letter;  // 0: no level
  };
  const std::vector<Context> contexts = {{ConfigKind::global, 'G'}, {ConfigKind::project, 'P'},
                                         {ConfigKind::agent, 'A'}, {ConfigKind::baseImage, 0}};
  for (const auto& [dotted, levels] : keys) {
    // A tree holding only this key, with a null value.
    const auto path = KeyPath::parse(dotted);
    std::string json = "null";
    const auto& parts = path.components();
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) json = "{\"" + it->keyText() + "\": " + json + "}";
    const auto tree = treeFromJSON(json);
    for (const auto& c : contexts) {
      SchemaCheckContext context(c.kind);
      SchemaChecks::checkDefsRun(context, *tree["run"], KeyPath::keys({"run"}));
      bool refused = false;
      for (const auto& d : context.diagnostics())
        if (d.problem.starts_with("cannot be set in "))
          refused = refused || d.keyPath == dotted || dotted.starts_with(d.keyPath + ".");
      const bool allowed = c.letter == 0 || levels.find(c.letter) != std::string::npos;
      EXPECT_EQ(refused, !allowed) << dotted << " in " << enumText(c.kind);
      // A permitted key has its value checked: null is the wrong type for every run key.
      if (allowed) {
        EXPECT_FALSE(context.diagnostics().empty()) << dotted << " in " << enumText(c.kind);
      }
    }
  }
}

}  // namespace
}  // namespace nimbar::config

// Section checks called by name on one section, as the run resolver calls them on a folded
// configuration: each case is the section's value, the kind of context and the findings in the
// order the checks make them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/model/testing/tree_literal.h"
#include "config/validation/schema_checks.h"

namespace nimbar::config {
namespace {

using Check = void (*)(SchemaCheckContext&, const ConfigNode&, const KeyPath&, SchemaHint);

struct Case {
  Check check;
  std::string path;
  std::string json;
  ConfigKind kind;
  std::vector<std::string> findings;  // "key.path: problem | hint"
};

constexpr auto kNoLevel = ConfigKind::baseImage;
const std::string kHostHint = "write an exact host such as api.example.com, or *.example.com";
const std::string kTextHint = "write text; put it in quotes if it reads as a number, a boolean or null";

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " = " + c.json);
    SchemaCheckContext context(c.kind);
    c.check(context, testing::treeFromJSON(c.json), KeyPath::parse(c.path), std::nullopt);
    std::vector<std::string> got;
    for (const auto& d : context.diagnostics()) got.push_back(d.keyPath + ": " + d.problem + " | " + *d.hint);
    EXPECT_EQ(got, c.findings);
  }
}

TEST(SchemaSections, RunSection) {
  using namespace SchemaChecks;
  run({
      {checkDefsRun, "run", "[1]", kNoLevel, {"run: must be a mapping, not a sequence | write keys and values, one key per line"}},
      {checkDefsRun, "run", "{}", ConfigKind::project, {}},
      {checkDefsRun, "run", R"({"ports": [], "agent": {}})", ConfigKind::project, {}},
      {checkDefsRunImage, "run.image", R"({"version": 3})", kNoLevel, {}},
      {checkDefsRunImage, "run.image", R"({"version": 0})", kNoLevel,
       {"run.image.version: 0 is less than the minimum 1 | use a value of at least 1"}},
      {checkDefsRunImage, "run.image", R"({"version": 0})", ConfigKind::project,
       {"run.image.version: cannot be set in a Project file | set it for a single run"}},
      {checkDefsRunContext, "run.context", R"({"size": 200000, "warnAt": 96, "actAt": 59})", kNoLevel,
       {R"(run.context.size: must be a string, not an integer | write auto, or 100000 to 1000000 tokens in quotes, such as "200000")",
        "run.context.warnAt: 96 is more than the maximum 95 | use a value from 50 to 95",
        "run.context.actAt: 59 is less than the minimum 60 | use a value from 60 to 99"}},
      {checkDefsRunContext, "run.context", R"({"size": "auto", "warnAt": 50, "actAt": 99})", kNoLevel, {}},
      {checkDefsRunContext, "run.context", R"({"size": "1500000"})", kNoLevel, {}},
      {checkDefsRunContext, "run.context", R"({"size": "0200000"})", kNoLevel,
       {R"(run.context.size: "0200000" does not match the pattern ^(auto|[1-9][0-9]{5,6})$ | write auto, or 100000 to 1000000 tokens in quotes, such as "200000")"}},
      {checkDefsRunChangesLimits, "run.changes.limits", R"({"maxDeletionPercent": 101, "maxFiles": 0})", kNoLevel,
       {"run.changes.limits.maxDeletionPercent: 101 is more than the maximum 100 | use a value from 0 to 100"}},
      {checkDefsRunChanges, "run.changes", R"({"protectedDefaults": "x"})", ConfigKind::project,
       {"run.changes.protectedDefaults: cannot be set in a Project file | set it in the Global file"}},
      {checkDefsRunChanges, "run.changes", R"({"review": "never", "protected": [" a", "src/*.env"]})", kNoLevel,
       {R"(run.changes.review: "never" is not one of run-end, turn-end | use run-end)",
        R"(run.changes.protected[0]: " a" does not match the pattern ^\S(.*\S)?$ | write a value that matches ^\S(.*\S)?$)"}},
      {checkDefsRunAgent, "run.agent", R"({"modle": "x"})", kNoLevel,
       {"run.agent.modle: unknown key `modle`; did you mean `model` | rename it to `model`, or remove it"}},
      {checkDefsRunAgentMcpAllow, "run.agent.mcp.allow", R"(["github", "my server"])", kNoLevel,
       {R"(run.agent.mcp.allow[1]: "my server" does not match the pattern ^[A-Za-z0-9_-]{1,64}$ | write a server name such as github or my_server)"}},
      {checkDefsRunVm, "run.vm", R"({"memory": "016GB", "profile": "Large", "cpus": 0})", kNoLevel,
       {R"(run.vm.memory: "016GB" does not match the pattern ^[1-9][0-9]* ?(MB|GB)$ | write a whole number and MB or GB, for example 16GB or 20 MB)",
        R"(run.vm.profile: "Large" does not match the pattern ^[a-z][a-z0-9-]*$ | use a profile name from vm.profiles, such as small, standard or large)",
        "run.vm.cpus: 0 is less than the minimum 1 | use a value of at least 1"}},
      {checkDefsRun, "run", R"({"profile": "full-access"})", kNoLevel, {}},
      {checkDefsRun, "run", R"({"profile": "wide-open"})", kNoLevel,
       {R"(run.profile: "wide-open" is not one of strict, open-network, direct, full-access | use strict or open-network)"}},
  });
}

TEST(SchemaSections, NetworkAndFilesystem) {
  using namespace SchemaChecks;
  run({
      {checkDefsRunNetwork, "run.network", R"({"mode": "deny-by-default", "quic": "yes"})", kNoLevel,
       {R"(run.network.mode: "deny-by-default" is not one of allowlist, open, blocked, agent-mcp | deny-by-default is "allowlist")",
        "run.network.quic: must be a boolean, not a string | write true or false"}},
      {checkDefsRunNetwork, "run.network", R"({"registry": {"cooldownDays": 1}})", ConfigKind::agent,
       {"run.network.registry.cooldownDays: cannot be set in an Agent file | set it in the Global file or in a Project file"}},
      {checkDefsRunNetwork, "run.network", R"({"allow": {"host": "x"}})", kNoLevel,
       {"run.network.allow: must be a sequence, not a mapping | write a list, one item per line starting with -"}},
      {checkDefsRunNetwork, "run.network", R"({"deny": ["*", "a.example.com"], "blockCountries": ["kp", "KP"]})", kNoLevel,
       {R"(run.network.deny[0]: "*" does not match the pattern ^(\*\.)?([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)*[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$ | )" + kHostHint,
        R"(run.network.blockCountries[0]: "kp" does not match the pattern ^[A-Z]{2}$ | write two upper-case letters such as KP)"}},
      {checkDefsRunNetwork, "run.network", R"({"disable": ["A_b"]})", ConfigKind::project,
       {R"(run.network.disable[0]: "A_b" does not match the pattern ^[a-z0-9][a-z0-9-]*$ | use lowercase letters, digits and hyphens)"}},
      {checkDefsRunFilesystem, "run.filesystem", R"({"mode": "direct", "vmLocal": ["a/b"], "volumes": ["~/x"]})", kNoLevel,
       {R"(run.filesystem.vmLocal[0]: "a/b" does not match the pattern ^(?!\.{1,2}$)[^/]+$ | write a folder name without a slash)",
        R"(run.filesystem.volumes[0]: "~/x" does not match the pattern ^(?!.*[\x00-\x1F\x7F])(?!.*/\.{1,2}(/|$))(?!.*//)/[^/].*$ | write an absolute path on this computer such as /home/me/shared, without . or .. parts)"}},
      {checkDefsRunFilesystem, "run.filesystem", R"({"direct": {"snapshot": true}})", ConfigKind::agent,
       {"run.filesystem.direct.snapshot: cannot be set in an Agent file | set it in the Global file or in a Project file"}},
  });
}

TEST(SchemaSections, AllowRules) {
  using namespace SchemaChecks;
  run({
      {checkRule, "run.network.allow[0]", R"({"host": "api.example.com", "id": "a"})", kNoLevel, {}},
      {checkRule, "run.network.allow[0]", R"({})", kNoLevel,
       {"run.network.allow[0]: missing required key `host` | add `host`",
        "run.network.allow[0]: missing required key `id` | add `id`"}},
      {checkRule, "run.network.allow[0]", R"("x")", kNoLevel,
       {"run.network.allow[0]: must be a mapping, not a string | write keys and values, one key per line"}},
      {checkRule, "image.build.network.allow[2]",
       R"({"host": "h", "id": "-x", "port": 65536, "protocol": "HTTP", "methods": ["GET", "get"], "paths": ["/a/**/b"], "websocket": "no", "name": " ", "maxRequestBytes": -1})",
       kNoLevel,
       {R"(image.build.network.allow[2].id: "-x" does not match the pattern ^[a-z0-9][a-z0-9-]*$ | use lowercase letters, digits and hyphens)",
        "image.build.network.allow[2].port: 65536 is more than the maximum 65535 | use a value from 1 to 65535",
        R"(image.build.network.allow[2].protocol: "HTTP" is not one of http, tcp | use one of the listed values)",
        R"(image.build.network.allow[2].methods[1]: "get" does not match the pattern ^[A-Z]+$ | write the method in capitals, such as GET)",
        R"(image.build.network.allow[2].paths[0]: "/a/**/b" does not match the pattern ^/(([^/*\s]+|\*)/)*([^/*\s]*|\*|\*\*)$ | start with /; use * for one whole segment and ** only at the end)",
        "image.build.network.allow[2].websocket: must be a boolean, not a string | write true or false",
        R"(image.build.network.allow[2].name: " " does not match the pattern \S | write a value that matches \S)",
        "image.build.network.allow[2].maxRequestBytes: -1 is less than the minimum 0 | use a value of at least 0"}},
      {checkRule, "r[0]", R"({"host": "h", "id": "i", "methods": "GET"})", kNoLevel,
       {"r[0].methods: must be a sequence, not a string | write a list, one item per line starting with -"}},
  });
}

TEST(SchemaSections, ImageSection) {
  using namespace SchemaChecks;
  run({
      {checkDefsImage, "image", "[]", ConfigKind::project, {"image: must be a mapping, not a sequence | write keys and values, one key per line"}},
      {checkDefsImage, "image", "{}", ConfigKind::project, {}},
      {checkDefsImage, "image", R"({"arch": "x86_64", "distro": "ubuntu-24.04", "disk": 20, "base": "my-base.2"})",
       ConfigKind::project,
       {R"(image.arch: "x86_64" is not one of arm64 | use one of the listed values)",
        "image.disk: must be a string, not an integer | write a whole number and MB or GB, for example 16GB or 20 MB"}},
      {checkDefsImage, "image", R"({"packages": {"apt": ["curl", "-x"], "pip": []}})", ConfigKind::project,
       {R"(image.packages.apt[1]: "-x" does not match the pattern ^[A-Za-z0-9][A-Za-z0-9+._@/-]*(=\S+)?$ | write a value that matches ^[A-Za-z0-9][A-Za-z0-9+._@/-]*(=\S+)?$)",
        "image.packages.pip: unknown key `pip` | remove it; the keys allowed here are apt, brew"}},
      {checkDefsImage, "image", R"({"runtimes": {"-node": 22}})", ConfigKind::project,
       {"image.runtimes.-node: key `-node` does not match the pattern ^[A-Za-z0-9][A-Za-z0-9._:/@-]*$ | rename the key so it matches ^[A-Za-z0-9][A-Za-z0-9._:/@-]*$",
        "image.runtimes.-node: must be a string, not an integer | " + kTextHint}},
      {checkDefsImage, "image", R"({"steps": [{"name": "a", "timeout": "1d"}], "tools": [{"name": "t", "install": "i"}]})",
       ConfigKind::project,
       {R"(image.steps[0].timeout: "1d" does not match the pattern ^[1-9][0-9]*(s|m|h)$ | write a duration such as 45m or 2h)",
        "image.steps[0]: missing required key `run` | add `run`",
        "image.tools[0]: missing required key `sha256` | add `sha256`",
        "image.tools[0]: missing required key `url` | add `url`"}},
      {checkDefsImage, "image", R"({"users": [{"name": "a", "uid": 0}, {}], "verify": ["  "]})", ConfigKind::project,
       {"image.users[0].uid: 0 is less than the minimum 1 | use a value of at least 1",
        "image.users[1]: missing required key `name` | add `name`",
        R"(image.verify[0]: "  " does not match the pattern \S | write a value that matches \S)"}},
      {checkDefsImage, "image", R"({"build": {"network": {"mode": "deny"}, "cache": 1}})", ConfigKind::project,
       {R"(image.build.network.mode: "deny" is not one of allowlist, open, blocked, agent-mcp | deny-by-default is "allowlist")",
        "image.build.cache: unknown key `cache` | remove it; the keys allowed here are network"}},
      {checkDefsImage, "image", R"({"files": [{"from": "~/n", "to": "/etc/n", "mode": "0755"}, "x"]})", ConfigKind::project,
       {"image.files[1]: must be a mapping, not a string | write keys and values, one key per line"}},
      {checkDefsImage, "image", R"({"os": "linux"})", ConfigKind::global,
       {"image.os: cannot be set in the Global file | set it in a Project file"}},
  });
}

TEST(SchemaSections, McpAutoAndEnvironment) {
  using namespace SchemaChecks;
  const std::string name65(65, 'a');
  run({
      {checkDefsMcp, "mcp", R"("x")", kNoLevel, {"mcp: must be a mapping, not a string | write keys and values, one key per line"}},
      {checkDefsMcp, "mcp", R"({"server": {}})", kNoLevel,
       {"mcp.server: unknown key `server`; did you mean `servers` | rename it to `servers`, or remove it"}},
      {checkDefsMcp, "mcp", R"({"servers": {"my.server": {"way": "proxy"}, ")" + name65 + R"(": "x", "gh": {"hosts": "a"}}})",
       ConfigKind::global,
       {R"(mcp.servers["my.server"]: key `my.server` does not match the pattern ^[A-Za-z0-9_-]{1,64}$ | rename the key so it matches ^[A-Za-z0-9_-]{1,64}$)",
        R"(mcp.servers["my.server"].way: "proxy" is not one of off, copy, connect | use off, copy or connect)",
        "mcp.servers." + name65 + ": key `" + name65 + "` does not match the pattern ^[A-Za-z0-9_-]{1,64}$ | rename the key so it matches ^[A-Za-z0-9_-]{1,64}$",
        "mcp.servers." + name65 + ": must be a mapping, not a string | write keys and values, one key per line",
        "mcp.servers.gh.hosts: must be a sequence, not a string | write a list, one item per line starting with -"}},
      {checkDefsMcp, "mcp", R"({"servers": {"gh": {"hosts": ["*.example.com", 5, "a.example.com:443"]}}})", kNoLevel,
       {"mcp.servers.gh.hosts[1]: must be a string, not an integer | " + kHostHint,
        R"(mcp.servers.gh.hosts[2]: "a.example.com:443" does not match the pattern ^(\*\.)?([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)*[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$ | )" + kHostHint}},
      {checkDefsAuto, "auto", R"({"model": "always", "provider": "local", "memory": "apply", "models": 1})", ConfigKind::project,
       {R"(auto.model: "always" is not one of off, suggest, apply | use one of the listed values)",
        R"(auto.provider: "local" is not one of rules, local-model | use one of the listed values)",
        "auto.models: unknown key `models`; did you mean `model` | rename it to `model`, or remove it"}},
      {checkDefsEnvMap, "run.env", R"({"PATH": "/bin", "_X1": "", "my_var": "x", "1X": 8080, "MY-VAR": null})", kNoLevel,
       {"run.env.1X: key `1X` does not match the pattern ^[A-Za-z_][A-Za-z0-9_]*$ | rename the key so it matches ^[A-Za-z_][A-Za-z0-9_]*$",
        "run.env.1X: must be a string, not an integer | " + kTextHint,
        "run.env.MY-VAR: key `MY-VAR` does not match the pattern ^[A-Za-z_][A-Za-z0-9_]*$ | rename the key so it matches ^[A-Za-z_][A-Za-z0-9_]*$",
        "run.env.MY-VAR: must be a string, not null | " + kTextHint}},
  });
}

TEST(SchemaSections, GlobalSections) {
  using namespace SchemaChecks;
  run({
      {checkGlobalStorage, "storage", R"({"root": "~bob/x", "keepRunsDays": 0, "undoRetentionDays": 0})", ConfigKind::global,
       {R"(storage.root: "~bob/x" does not match the pattern ^(/|~/).*$ | write an absolute path, or one that starts with ~/)",
        "storage.undoRetentionDays: 0 is less than the minimum 1 | use a value of at least 1"}},
      {checkGlobalVmWarm, "vm.warm", R"({"linux": -1, "macos": 0})", ConfigKind::global,
       {"vm.warm.linux: -1 is less than the minimum 0 | use a value of at least 0"}},
      {checkGlobalApp, "app", R"({"terminalApp": "kitty"})", ConfigKind::global,
       {R"(app.terminalApp: "kitty" is not one of terminal, iterm2 | use terminal or iterm2)"}},
      {checkGlobalIntegrations, "integrations", R"({"otlpEndpoint": "grpc://x"})", kNoLevel,
       {R"(integrations.otlpEndpoint: "grpc://x" does not match the pattern ^https?://\S+$ | write a value that matches ^https?://\S+$)"}},
      {checkGlobalVm, "vm", R"({"memoryBudgetPercent": 25, "warm": {"linux": 1}})", ConfigKind::project,
       {"vm.memoryBudgetPercent: cannot be set in a Project file | set it in the Global file",
        "vm.warm.linux: cannot be set in a Project file | set it in the Global file"}},
      {checkAgentDefinition, "definition", R"({"anything": [1, {"x": null}]})", ConfigKind::agent, {}},
      {checkBaseImageAgents, "agents", R"("claude-code")", kNoLevel,
       {"agents: must be a sequence, not a string | write a list, one item per line starting with -"}},
  });
  EXPECT_EQ(SchemaChecks::keysGlobal().size(), 13u);
  EXPECT_EQ(SchemaChecks::keysProject().size(), 8u);
  EXPECT_EQ(SchemaChecks::keysBaseImage().size(), 13u);
  EXPECT_EQ(SchemaChecks::keysDefsRun().size(), 12u);
  EXPECT_EQ(SchemaChecks::keysDefsRunNetwork().size(), 11u);
  EXPECT_EQ(SchemaChecks::keysDefsImage().size(), 15u);
  EXPECT_EQ(SchemaChecks::keysRule().size(), 11u);
  EXPECT_THROW(SchemaChecks::section("noSuchSection"), std::out_of_range);
}

}  // namespace
}  // namespace nimbar::config

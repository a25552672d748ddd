#include "config/validation/schema_checks.h"

#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace nimbar::config::SchemaChecks {

namespace {

using L = SchemaLevel;

// Patterns, exactly as the settings schema writes them.
constexpr std::string_view kId = "^[a-z][a-z0-9-]*$";
constexpr std::string_view kBaseName = "^[a-z0-9][a-z0-9._-]*$";
constexpr std::string_view kRuleId = "^[a-z0-9][a-z0-9-]*$";
constexpr std::string_view kHost =
    R"(^(\*\.)?([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)*[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$)";
constexpr std::string_view kRange =
    R"(^(((25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\.){3}(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])/(3[0-2]|[12]?[0-9])|[0-9A-Fa-f]{0,4}(:[0-9A-Fa-f]{0,4}){2,7}/(12[0-8]|1[01][0-9]|[1-9]?[0-9]))$)";
constexpr std::string_view kAbsolutePath = R"(^(?!.*[\x00-\x1F\x7F])(?!.*/\.{1,2}(/|$))(?!.*//)/[^/].*$)";
constexpr std::string_view kAddress = "^[0-9A-Fa-f.:]+(/[0-9]{1,3})?$";
constexpr std::string_view kCountry = "^[A-Z]{2}$";
constexpr std::string_view kFolderName = R"(^(?!\.{1,2}$)[^/]+$)";
constexpr std::string_view kByteSize = "^[1-9][0-9]* ?(MB|GB)$";
constexpr std::string_view kContextSize = "^(auto|[1-9][0-9]{5,6})$";
constexpr std::string_view kValue = R"(^[A-Za-z0-9._\[\]][A-Za-z0-9._\[\]-]{0,63}$)";
constexpr std::string_view kSignIn = "^[a-z0-9-]{1,32}$";
constexpr std::string_view kServerName = "^[A-Za-z0-9_-]{1,64}$";
constexpr std::string_view kNonBlank = R"(^\S(.*\S)?$)";
constexpr std::string_view kGuestUser = "^[a-z_][a-z0-9_-]{0,31}$";
constexpr std::string_view kPort = "^[0-9]{1,5}(:[0-9]{1,5})?$";
constexpr std::string_view kVisible = R"(\S)";
constexpr std::string_view kHostPath = "^(/|~/).*$";
constexpr std::string_view kDuration = "^[1-9][0-9]*(s|m|h)$";
constexpr std::string_view kAbsolute = "^/.*$";
constexpr std::string_view kProjectId = "^[^/]+-[0-9a-f]{6}$";
constexpr std::string_view kUrl = R"(^https?://\S+$)";
constexpr std::string_view kMethod = "^[A-Z]+$";
constexpr std::string_view kRulePath = R"(^/(([^/*\s]+|\*)/)*([^/*\s]*|\*|\*\*)$)";
constexpr std::string_view kFileMode = "^[0-7]{3,4}$";
constexpr std::string_view kPackage = R"(^[A-Za-z0-9][A-Za-z0-9+._@/-]*(=\S+)?$)";
constexpr std::string_view kRuntimeName = "^[A-Za-z0-9][A-Za-z0-9._:/@-]*$";
constexpr std::string_view kRuntimeVersion = "^[0-9A-Za-z][0-9A-Za-z._+-]*$";
constexpr std::string_view kSha256 = "^[0-9A-Fa-f]{64}$";
constexpr std::string_view kEnvName = "^[A-Za-z_][A-Za-z0-9_]*$";

constexpr std::string_view kHostHint = "write an exact host such as api.example.com, or *.example.com";
constexpr std::string_view kSizeHint = "write a whole number and MB or GB, for example 16GB or 20 MB";
constexpr std::string_view kIdHint = "use lowercase letters, digits and hyphens";
constexpr std::string_view kModeHint = R"(deny-by-default is "allowlist")";
constexpr std::string_view kGuestUserHint = "use agent, root or a user declared in image.users";
constexpr std::string_view kHostPathHint = "write an absolute path, or one that starts with ~/";

const std::vector<L> kG{L::global};
const std::vector<L> kP{L::project};
const std::vector<L> kR{L::run};
const std::vector<L> kGP{L::global, L::project};
const std::vector<L> kAP{L::agent, L::project};
const std::vector<L> kPR{L::project, L::run};
const std::vector<L> kGPR{L::global, L::project, L::run};
const std::vector<L> kAPR{L::agent, L::project, L::run};
const std::vector<L> kAny{};

std::optional<std::string> hintText(std::optional<std::string_view> hint) {
  if (!hint) return std::nullopt;
  return std::string(*hint);
}

ValueRule rule(ValueRule::Kind kind) {
  ValueRule r;
  r.kind = kind;
  return r;
}
ValueRule boolean() { return rule(ValueRule::Kind::boolean); }
ValueRule integer(std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum = std::nullopt,
                  std::optional<std::string_view> hint = std::nullopt) {
  auto r = rule(ValueRule::Kind::integer);
  r.minimum = minimum;
  r.maximum = maximum;
  r.hint = hintText(hint);
  return r;
}
ValueRule text(std::optional<std::string_view> pattern = std::nullopt,
               std::optional<std::string_view> hint = std::nullopt) {
  auto r = rule(ValueRule::Kind::string);
  r.pattern = hintText(pattern);
  r.hint = hintText(hint);
  return r;
}
ValueRule oneOf(std::vector<std::string> choices, std::optional<std::string_view> hint = std::nullopt) {
  auto r = rule(ValueRule::Kind::oneOf);
  r.choices = std::move(choices);
  r.hint = hintText(hint);
  return r;
}
ValueRule constant(JSONValue value) {
  auto r = rule(ValueRule::Kind::constant);
  r.constant = std::move(value);
  return r;
}
ValueRule nested(const SectionSpec& section) {
  auto r = rule(ValueRule::Kind::section);
  r.section = &section;
  return r;
}

KeyRow row(std::string key, ValueRule value, const std::vector<L>& levels = kAny) {
  return {std::move(key), levels, std::move(value)};
}

SectionSpec shaped(std::string path, SectionSpec::Shape shape) {
  SectionSpec spec;
  spec.path = std::move(path);
  spec.shape = shape;
  return spec;
}
SectionSpec closed(std::string path, std::vector<KeyRow> rows, std::vector<std::string> required = {}) {
  auto spec = shaped(std::move(path), SectionSpec::Shape::closed);
  spec.rows = std::move(rows);
  spec.required = std::move(required);
  for (const auto& r : spec.rows) spec.keys.push_back(r.key);
  return spec;
}
SectionSpec open(std::string path, std::string_view keyPattern, ValueRule item) {
  auto spec = shaped(std::move(path), SectionSpec::Shape::open);
  spec.keyPattern = std::string(keyPattern);
  spec.item = std::move(item);
  return spec;
}
SectionSpec list(std::string path, ValueRule item) {
  auto spec = shaped(std::move(path), SectionSpec::Shape::list);
  spec.item = std::move(item);
  return spec;
}

// Every table, built once; rules point at the tables they nest, which live as long as this does.
struct Tables {
  SectionSpec agent, agentBaseImage, agentDefinition, baseImage, baseImageAgents, global, globalAdvanced, globalAgents, globalAgentsEntry, globalApp, globalImages, globalIntegrations, globalSecurity, globalStorage, globalVm, globalVmProfiles, globalVmProfilesEntry, globalVmWarm, project, projectAgents, projectAgentsEntry, projectProject, rule, ruleMethods, rulePaths, defsRun, defsRunAgent, defsRunAgentArgs, defsRunAgentMcp, defsRunAgentMcpAllow, defsRunChanges, defsRunChangesLimits, defsRunChangesProtected, defsRunContext, defsRunGuest, defsRunImage, defsRunPorts, defsRunSecurity, defsRunSecurityExclude, defsRunVm, defsRunNetwork, defsRunNetworkAllow, defsRunNetworkAllowPrivate, defsRunNetworkBlockAddresses, defsRunNetworkBlockCountries, defsRunNetworkDeny, defsRunNetworkDisable, defsRunNetworkRegistry, defsRunNetworkTlsPassthrough, defsRunFilesystem, defsRunFilesystemDirect, defsRunFilesystemVmLocal, defsRunFilesystemVolumes, defsImage, defsImageBuild, defsImageBuildNetwork, defsImageBuildNetworkAllow, defsImageFiles, defsImageFilesItem, defsImagePackages, defsImagePackagesApt, defsImagePackagesBrew, defsImageRuntimes, defsImageSteps, defsImageStepsItem, defsImageTools, defsImageToolsItem, defsImageUsers, defsImageUsersItem, defsImageVerify, defsMcp, defsMcpServers, defsMcpServersEntry, defsMcpServersEntryHosts, defsAuto, defsEnvMap;

  Tables() {
    // Agent and BaseImage files.
    agent = closed("", {row("baseImage", nested(agentBaseImage)), row("definition", nested(agentDefinition)),
                        row("id", text(kId)), row("kind", constant("Agent")), row("run", nested(defsRun)),
                        row("schema", integer(0))},
                   {"id", "kind", "schema"});
    agentBaseImage = closed("baseImage", {row("version", integer(1))});
    agentDefinition = shaped("definition", SectionSpec::Shape::anyMapping);
    baseImage = closed(
        "",
        {row("agents", nested(baseImageAgents)), row("env", nested(defsEnvMap), kP),
         row("files", nested(defsImageFiles), kP),
         row("from", text(kBaseName, "write a base definition name such as ubuntu-24.04")),
         row("kind", constant("BaseImage")),
         row("name", text(kBaseName, "use lowercase letters, digits, dots, hyphens and underscores")),
         row("os", oneOf({"linux", "macos"})), row("packages", nested(defsImagePackages), kP),
         row("runtimes", nested(defsImageRuntimes), kP), row("schema", integer(0)),
         row("steps", nested(defsImageSteps), kP), row("tools", nested(defsImageTools), kP),
         row("users", nested(defsImageUsers), kP)},
        {"from", "kind", "name", "os", "schema"});
    baseImageAgents = list("agents", text(kId));

    // The Global file.
    global = closed("",
                    {row("advanced", nested(globalAdvanced)), row("agents", nested(globalAgents)),
                     row("app", nested(globalApp)), row("auto", nested(defsAuto)), row("images", nested(globalImages)),
                     row("integrations", nested(globalIntegrations)), row("kind", constant("Global")),
                     row("mcp", nested(defsMcp)), row("run", nested(defsRun)), row("schema", integer(0, 1)),
                     row("security", nested(globalSecurity)), row("storage", nested(globalStorage)),
                     row("vm", nested(globalVm))},
                    {"kind", "schema"});
    globalAdvanced = closed("advanced", {row("keepVM", boolean(), kG),
                                         row("logLevel", oneOf({"error", "warning", "info", "debug"}), kG)});
    globalAgents = open("agents", kId, nested(globalAgentsEntry));
    globalAgentsEntry = closed("agents.*", {row("enabled", boolean(), kG)});
    globalApp = closed("app", {row("banner", boolean(), kG), row("launchAtLogin", boolean(), kG),
                               row("menuBarIcon", boolean(), kG),
                               row("terminalApp", oneOf({"terminal", "iterm2"}, "use terminal or iterm2"), kG)});
    globalImages = closed("images", {row("autoRebuild", boolean(), kG), row("concurrentBuilds", integer(1), kG),
                                     row("keepVersions", integer(1), kG), row("maxAgeDays", integer(1), kG)});
    globalIntegrations = closed("integrations", {row("otlpEndpoint", text(kUrl), kG)});
    globalSecurity = closed("security", {row("canaries", boolean(), kG), row("pauseOnCanary", boolean(), kG),
                                         row("terminalFilter", boolean(), kG)});
    globalStorage = closed("storage", {row("bodyRetentionDays", integer(1), kG), row("keepRunsDays", integer(0), kG),
                                       row("root", text(kHostPath, kHostPathHint), kG),
                                       row("undoRetentionDays", integer(1), kG),
                                       row("workspaceRetentionDays", integer(1), kG)});
    globalVm = closed("vm", {row("memoryBudgetPercent", integer(25, 90, "use a value from 25 to 90"), kG),
                             row("profiles", nested(globalVmProfiles), kG), row("warm", nested(globalVmWarm))});
    globalVmProfiles = open("vm.profiles", kId, nested(globalVmProfilesEntry));
    globalVmProfilesEntry = closed("vm.profiles.*", {row("cpus", integer(1)), row("memory", text(kByteSize, kSizeHint))},
                                   {"cpus", "memory"});
    globalVmWarm = closed("vm.warm", {row("linux", integer(0), kG), row("macos", integer(0), kG)});

    // The Project file.
    project = closed("",
                     {row("agents", nested(projectAgents)), row("auto", nested(defsAuto)), row("image", nested(defsImage)),
                      row("kind", constant("Project")), row("mcp", nested(defsMcp)),
                      row("project", nested(projectProject)), row("run", nested(defsRun)),
                      row("schema", integer(0, 1))},
                     {"kind", "project", "schema"});
    projectAgents = open("agents", kId, nested(projectAgentsEntry));
    projectAgentsEntry = closed("agents.*", {row("run", nested(defsRun))});
    projectProject = closed("project",
                            {row("id", text(kProjectId, "write the project id, such as payments-api-3f9a2c")),
                             row("name", text(kVisible)),
                             row("path", text(kAbsolute, "write the project folder's absolute path"))},
                            {"id", "name", "path"});

    // Allow rules.
    rule = closed("rule",
                  {row("credential", text(kRuleId, kIdHint)), row("host", text(kHost, kHostHint)),
                   row("id", text(kRuleId, kIdHint)), row("maxRequestBytes", integer(0)),
                   row("methods", nested(ruleMethods)), row("name", text(kVisible)), row("paths", nested(rulePaths)),
                   row("port", integer(1, 65535)), row("protocol", oneOf({"http", "tcp"})),
                   row("schema", text(kRuleId, kIdHint)), row("websocket", boolean())},
                  {"host", "id"});
    ruleMethods = list("rule.methods", text(kMethod, "write the method in capitals, such as GET"));
    rulePaths = list("rule.paths", text(kRulePath, "start with /; use * for one whole segment and ** only at the end"));

    // The run section.
    defsRun = closed("run", {row("agent", nested(defsRunAgent)), row("changes", nested(defsRunChanges)),
                             row("context", nested(defsRunContext)), row("env", nested(defsEnvMap), kAPR),
                             row("filesystem", nested(defsRunFilesystem)), row("guest", nested(defsRunGuest)),
                             row("image", nested(defsRunImage)), row("network", nested(defsRunNetwork)),
                             row("ports", nested(defsRunPorts), kPR),
                             row("profile", oneOf({"strict", "open-network", "direct", "full-access"},
                                                  "use strict or open-network")),
                             row("security", nested(defsRunSecurity)), row("vm", nested(defsRunVm))});
    defsRunAgent = closed("run.agent", {row("args", nested(defsRunAgentArgs), kAPR), row("effort", text(kValue), kAPR),
                                        row("hookSet", text(kValue), kGP), row("importSettings", boolean(), kAP),
                                        row("mcp", nested(defsRunAgentMcp)), row("model", text(kValue), kAPR),
                                        row("signIn", text(kSignIn)), row("skipPermissions", boolean(), kAP)});
    defsRunAgentArgs = list("run.agent.args", text());
    defsRunAgentMcp = closed("run.agent.mcp", {row("allow", nested(defsRunAgentMcpAllow), kPR)});
    defsRunAgentMcpAllow =
        list("run.agent.mcp.allow", text(kServerName, "write a server name such as github or my_server"));
    defsRunChanges = closed("run.changes", {row("apply", oneOf({"manual", "automatic"})),
                                            row("limits", nested(defsRunChangesLimits), kGP),
                                            row("openReviewWindow", boolean(), kGP),
                                            row("protected", nested(defsRunChangesProtected), kGP),
                                            row("protectedDefaults", boolean(), kG),
                                            row("review", oneOf({"run-end", "turn-end"}, "use run-end"), kGP)});
    defsRunChangesLimits = closed("run.changes.limits", {row("maxBytes", text(kByteSize, kSizeHint), kGP),
                                                         row("maxDeletionPercent", integer(0, 100), kGP),
                                                         row("maxDeletions", integer(0), kGP),
                                                         row("maxFiles", integer(0), kGP)});
    defsRunChangesProtected = list("run.changes.protected", text(kNonBlank));
    defsRunContext = closed(
        "run.context",
        {row("actAt", integer(60, 99), kGP), row("atAct", oneOf({"notify", "compact", "pause"}), kGPR),
         row("size", text(kContextSize, R"(write auto, or 100000 to 1000000 tokens in quotes, such as "200000")"), kGPR),
         row("warnAt", integer(50, 95), kGP)});
    defsRunGuest = closed("run.guest", {row("user", text(kGuestUser, kGuestUserHint))});
    defsRunImage = closed("run.image", {row("version", integer(1), kR)});
    defsRunPorts =
        list("run.ports", text(kPort, "write a port such as 3000, or a host port and a guest port such as 8080:3000"));
    defsRunSecurity = closed("run.security", {row("exclude", nested(defsRunSecurityExclude), kGP)});
    defsRunSecurityExclude = list("run.security.exclude", text(kNonBlank));
    defsRunVm = closed("run.vm", {row("cpus", integer(1)), row("memory", text(kByteSize, kSizeHint)),
                                  row("profile", text(kId, "use a profile name from vm.profiles, such as small, "
                                                           "standard or large"))});

    // The run's network and filesystem.
    defsRunNetwork = closed("run.network",
                            {row("allow", nested(defsRunNetworkAllow)),
                             row("allowPrivate", nested(defsRunNetworkAllowPrivate), kP),
                             row("blockAddresses", nested(defsRunNetworkBlockAddresses)),
                             row("blockCountries", nested(defsRunNetworkBlockCountries)),
                             row("deny", nested(defsRunNetworkDeny)), row("disable", nested(defsRunNetworkDisable), kAP),
                             row("mode", oneOf({"allowlist", "open", "blocked", "agent-mcp"}, kModeHint)),
                             row("quic", boolean()), row("recordBodies", boolean(), kGP),
                             row("registry", nested(defsRunNetworkRegistry)),
                             row("tlsPassthrough", nested(defsRunNetworkTlsPassthrough))});
    defsRunNetworkAllow = list("run.network.allow", nested(rule));
    defsRunNetworkAllowPrivate =
        list("run.network.allowPrivate", text(kRange, "write a range such as 10.0.0.0/8 or fd00::/8"));
    defsRunNetworkBlockAddresses =
        list("run.network.blockAddresses",
             text(kAddress, "write an address such as 2001:db8::1, or a range such as 203.0.113.0/24"));
    defsRunNetworkBlockCountries =
        list("run.network.blockCountries", text(kCountry, "write two upper-case letters such as KP"));
    defsRunNetworkDeny = list("run.network.deny", text(kHost, kHostHint));
    defsRunNetworkDisable = list("run.network.disable", text(kRuleId, kIdHint));
    defsRunNetworkRegistry = closed("run.network.registry", {row("cooldownDays", integer(0), kGP),
                                                             row("installScripts", boolean(), kGP)});
    defsRunNetworkTlsPassthrough = list("run.network.tlsPassthrough", text(kHost, kHostHint));
    defsRunFilesystem = closed("run.filesystem", {row("direct", nested(defsRunFilesystemDirect)),
                                                  row("mode", oneOf({"isolated", "direct"})),
                                                  row("vmLocal", nested(defsRunFilesystemVmLocal), kGP),
                                                  row("volumes", nested(defsRunFilesystemVolumes), kPR)});
    defsRunFilesystemDirect = closed("run.filesystem.direct", {row("snapshot", boolean(), kGP)});
    defsRunFilesystemVmLocal =
        list("run.filesystem.vmLocal", text(kFolderName, "write a folder name without a slash"));
    defsRunFilesystemVolumes = list(
        "run.filesystem.volumes",
        text(kAbsolutePath, "write an absolute path on this computer such as /home/me/shared, without . or .. parts"));

    // The image section and the provisioning pieces that BaseImage files share with it.
    defsImage = closed("image", {row("arch", oneOf({"arm64"}), kP), row("base", text(kBaseName), kP),
                                 row("build", nested(defsImageBuild)), row("disk", text(kByteSize, kSizeHint), kP),
                                 row("distro", oneOf({"ubuntu-24.04"}), kP), row("env", nested(defsEnvMap), kP),
                                 row("files", nested(defsImageFiles), kP), row("os", oneOf({"linux", "macos"}), kP),
                                 row("packages", nested(defsImagePackages), kP), row("rosetta", boolean(), kP),
                                 row("runtimes", nested(defsImageRuntimes), kP),
                                 row("steps", nested(defsImageSteps), kP), row("tools", nested(defsImageTools), kP),
                                 row("users", nested(defsImageUsers), kP), row("verify", nested(defsImageVerify), kP)});
    defsImageBuild = closed("image.build", {row("network", nested(defsImageBuildNetwork), kP)});
    defsImageBuildNetwork =
        closed("image.build.network", {row("allow", nested(defsImageBuildNetworkAllow)),
                                       row("mode", oneOf({"allowlist", "open", "blocked", "agent-mcp"}, kModeHint))});
    defsImageBuildNetworkAllow = list("image.build.network.allow", nested(rule));
    defsImageFiles = list("image.files", nested(defsImageFilesItem));
    defsImageFilesItem = closed("image.files[*]", {row("from", text(kHostPath, kHostPathHint)),
                                                   row("mode", text(kFileMode, R"(quote the mode, for example "0755")")),
                                                   row("to", text(kAbsolute, "write an absolute path in the guest"))},
                                {"from", "to"});
    defsImagePackages = closed("image.packages", {row("apt", nested(defsImagePackagesApt)),
                                                  row("brew", nested(defsImagePackagesBrew))});
    defsImagePackagesApt = list("image.packages.apt", text(kPackage));
    defsImagePackagesBrew = list("image.packages.brew", text(kPackage));
    defsImageRuntimes = open("image.runtimes", kRuntimeName, text(kRuntimeVersion));
    defsImageSteps = list("image.steps", nested(defsImageStepsItem));
    defsImageStepsItem = closed("image.steps[*]", {row("name", text(kVisible)), row("run", text(kVisible)),
                                                   row("timeout", text(kDuration, "write a duration such as 45m or 2h"))},
                                {"name", "run"});
    defsImageTools = list("image.tools", nested(defsImageToolsItem));
    defsImageToolsItem = closed(
        "image.tools[*]",
        {row("install", text(kVisible)), row("name", text(kVisible)),
         row("sha256", text(kSha256, "write the SHA-256 as 64 hexadecimal characters")), row("url", text(kUrl))},
        {"install", "name", "sha256", "url"});
    defsImageUsers = list("image.users", nested(defsImageUsersItem));
    defsImageUsersItem = closed("image.users[*]", {row("name", text(kGuestUser, kGuestUserHint)),
                                                   row("sudo", boolean()), row("uid", integer(1))},
                                {"name"});
    defsImageVerify = list("image.verify", text(kVisible));

    // MCP, auto and environment.
    defsMcp = closed("mcp", {row("servers", nested(defsMcpServers), kGP)});
    defsMcpServers = open("mcp.servers", kServerName, nested(defsMcpServersEntry));
    defsMcpServersEntry = closed("mcp.servers.*", {row("hosts", nested(defsMcpServersEntryHosts)),
                                                   row("way", oneOf({"off", "copy", "connect"}, "use off, copy or connect"))});
    defsMcpServersEntryHosts = list("mcp.servers.*.hosts", text(kHost, kHostHint));
    defsAuto = closed("auto", {row("context", oneOf({"off", "suggest", "apply"}), kGP),
                               row("memory", oneOf({"off", "suggest", "apply"}), kGP),
                               row("model", oneOf({"off", "suggest", "apply"}), kGP),
                               row("provider", oneOf({"rules", "local-model"}), kGP)});
    defsEnvMap = open("env", kEnvName, text());
  }
};

const Tables& tables() {
  static const Tables built;
  return built;
}

}  // namespace

void checkFile(SchemaCheckContext& context, const ConfigNode& root, ConfigKind kind) {
  const auto& t = tables();
  const SectionSpec* spec = &t.global;
  switch (kind) {
    case ConfigKind::agent: spec = &t.agent; break;
    case ConfigKind::baseImage: spec = &t.baseImage; break;
    case ConfigKind::global: spec = &t.global; break;
    case ConfigKind::project: spec = &t.project; break;
  }
  runSection(context, *spec, root, KeyPath());
}

void checkAgent(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().agent, n, p, h); }
void checkAgentBaseImage(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().agentBaseImage, n, p, h); }
void checkAgentDefinition(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().agentDefinition, n, p, h); }
void checkBaseImage(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().baseImage, n, p, h); }
void checkBaseImageAgents(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().baseImageAgents, n, p, h); }
void checkGlobal(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().global, n, p, h); }
void checkGlobalAdvanced(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().globalAdvanced, n, p, h); }
void checkGlobalAgents(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().globalAgents, n, p, h); }
void checkGlobalAgentsEntry(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().globalAgentsEntry, n, p, h); }
void checkGlobalApp(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().globalApp, n, p, h); }
void checkGlobalImages(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().globalImages, n, p, h); }
void checkGlobalIntegrations(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().globalIntegrations, n, p, h); }
void checkGlobalSecurity(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().globalSecurity, n, p, h); }
void checkGlobalStorage(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().globalStorage, n, p, h); }
void checkGlobalVm(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().globalVm, n, p, h); }
void checkGlobalVmProfiles(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().globalVmProfiles, n, p, h); }
void checkGlobalVmProfilesEntry(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().globalVmProfilesEntry, n, p, h); }
void checkGlobalVmWarm(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().globalVmWarm, n, p, h); }
void checkProject(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().project, n, p, h); }
void checkProjectAgents(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().projectAgents, n, p, h); }
void checkProjectAgentsEntry(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().projectAgentsEntry, n, p, h); }
void checkProjectProject(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().projectProject, n, p, h); }
void checkRule(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().rule, n, p, h); }
void checkRuleMethods(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().ruleMethods, n, p, h); }
void checkRulePaths(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().rulePaths, n, p, h); }
void checkDefsRun(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRun, n, p, h); }
void checkDefsRunAgent(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunAgent, n, p, h); }
void checkDefsRunAgentArgs(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunAgentArgs, n, p, h); }
void checkDefsRunAgentMcp(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunAgentMcp, n, p, h); }
void checkDefsRunAgentMcpAllow(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunAgentMcpAllow, n, p, h); }
void checkDefsRunChanges(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunChanges, n, p, h); }
void checkDefsRunChangesLimits(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunChangesLimits, n, p, h); }
void checkDefsRunChangesProtected(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunChangesProtected, n, p, h); }
void checkDefsRunContext(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunContext, n, p, h); }
void checkDefsRunGuest(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunGuest, n, p, h); }
void checkDefsRunImage(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunImage, n, p, h); }
void checkDefsRunPorts(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunPorts, n, p, h); }
void checkDefsRunSecurity(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunSecurity, n, p, h); }
void checkDefsRunSecurityExclude(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunSecurityExclude, n, p, h); }
void checkDefsRunVm(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunVm, n, p, h); }
void checkDefsRunNetwork(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunNetwork, n, p, h); }
void checkDefsRunNetworkAllow(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunNetworkAllow, n, p, h); }
void checkDefsRunNetworkAllowPrivate(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunNetworkAllowPrivate, n, p, h); }
void checkDefsRunNetworkBlockAddresses(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunNetworkBlockAddresses, n, p, h); }
void checkDefsRunNetworkBlockCountries(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunNetworkBlockCountries, n, p, h); }
void checkDefsRunNetworkDeny(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunNetworkDeny, n, p, h); }
void checkDefsRunNetworkDisable(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunNetworkDisable, n, p, h); }
void checkDefsRunNetworkRegistry(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunNetworkRegistry, n, p, h); }
void checkDefsRunNetworkTlsPassthrough(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunNetworkTlsPassthrough, n, p, h); }
void checkDefsRunFilesystem(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunFilesystem, n, p, h); }
void checkDefsRunFilesystemDirect(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunFilesystemDirect, n, p, h); }
void checkDefsRunFilesystemVmLocal(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunFilesystemVmLocal, n, p, h); }
void checkDefsRunFilesystemVolumes(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsRunFilesystemVolumes, n, p, h); }
void checkDefsImage(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImage, n, p, h); }
void checkDefsImageBuild(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImageBuild, n, p, h); }
void checkDefsImageBuildNetwork(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImageBuildNetwork, n, p, h); }
void checkDefsImageBuildNetworkAllow(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImageBuildNetworkAllow, n, p, h); }
void checkDefsImageFiles(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImageFiles, n, p, h); }
void checkDefsImageFilesItem(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImageFilesItem, n, p, h); }
void checkDefsImagePackages(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImagePackages, n, p, h); }
void checkDefsImagePackagesApt(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImagePackagesApt, n, p, h); }
void checkDefsImagePackagesBrew(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImagePackagesBrew, n, p, h); }
void checkDefsImageRuntimes(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImageRuntimes, n, p, h); }
void checkDefsImageSteps(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImageSteps, n, p, h); }
void checkDefsImageStepsItem(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImageStepsItem, n, p, h); }
void checkDefsImageTools(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImageTools, n, p, h); }
void checkDefsImageToolsItem(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImageToolsItem, n, p, h); }
void checkDefsImageUsers(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImageUsers, n, p, h); }
void checkDefsImageUsersItem(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImageUsersItem, n, p, h); }
void checkDefsImageVerify(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsImageVerify, n, p, h); }
void checkDefsMcp(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsMcp, n, p, h); }
void checkDefsMcpServers(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsMcpServers, n, p, h); }
void checkDefsMcpServersEntry(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsMcpServersEntry, n, p, h); }
void checkDefsMcpServersEntryHosts(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsMcpServersEntryHosts, n, p, h); }
void checkDefsAuto(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsAuto, n, p, h); }
void checkDefsEnvMap(SchemaCheckContext& c, const ConfigNode& n, const KeyPath& p, SchemaHint h) { runSection(c, tables().defsEnvMap, n, p, h); }
const std::vector<std::string>& keysAgent() { return tables().agent.keys; }
const std::vector<std::string>& keysAgentBaseImage() { return tables().agentBaseImage.keys; }
const std::vector<std::string>& keysBaseImage() { return tables().baseImage.keys; }
const std::vector<std::string>& keysGlobal() { return tables().global.keys; }
const std::vector<std::string>& keysGlobalAdvanced() { return tables().globalAdvanced.keys; }
const std::vector<std::string>& keysGlobalAgentsEntry() { return tables().globalAgentsEntry.keys; }
const std::vector<std::string>& keysGlobalApp() { return tables().globalApp.keys; }
const std::vector<std::string>& keysGlobalImages() { return tables().globalImages.keys; }
const std::vector<std::string>& keysGlobalIntegrations() { return tables().globalIntegrations.keys; }
const std::vector<std::string>& keysGlobalSecurity() { return tables().globalSecurity.keys; }
const std::vector<std::string>& keysGlobalStorage() { return tables().globalStorage.keys; }
const std::vector<std::string>& keysGlobalVm() { return tables().globalVm.keys; }
const std::vector<std::string>& keysGlobalVmProfilesEntry() { return tables().globalVmProfilesEntry.keys; }
const std::vector<std::string>& keysGlobalVmWarm() { return tables().globalVmWarm.keys; }
const std::vector<std::string>& keysProject() { return tables().project.keys; }
const std::vector<std::string>& keysProjectAgentsEntry() { return tables().projectAgentsEntry.keys; }
const std::vector<std::string>& keysProjectProject() { return tables().projectProject.keys; }
const std::vector<std::string>& keysRule() { return tables().rule.keys; }
const std::vector<std::string>& keysDefsRun() { return tables().defsRun.keys; }
const std::vector<std::string>& keysDefsRunAgent() { return tables().defsRunAgent.keys; }
const std::vector<std::string>& keysDefsRunAgentMcp() { return tables().defsRunAgentMcp.keys; }
const std::vector<std::string>& keysDefsRunChanges() { return tables().defsRunChanges.keys; }
const std::vector<std::string>& keysDefsRunChangesLimits() { return tables().defsRunChangesLimits.keys; }
const std::vector<std::string>& keysDefsRunContext() { return tables().defsRunContext.keys; }
const std::vector<std::string>& keysDefsRunGuest() { return tables().defsRunGuest.keys; }
const std::vector<std::string>& keysDefsRunImage() { return tables().defsRunImage.keys; }
const std::vector<std::string>& keysDefsRunSecurity() { return tables().defsRunSecurity.keys; }
const std::vector<std::string>& keysDefsRunVm() { return tables().defsRunVm.keys; }
const std::vector<std::string>& keysDefsRunNetwork() { return tables().defsRunNetwork.keys; }
const std::vector<std::string>& keysDefsRunNetworkRegistry() { return tables().defsRunNetworkRegistry.keys; }
const std::vector<std::string>& keysDefsRunFilesystem() { return tables().defsRunFilesystem.keys; }
const std::vector<std::string>& keysDefsRunFilesystemDirect() { return tables().defsRunFilesystemDirect.keys; }
const std::vector<std::string>& keysDefsImage() { return tables().defsImage.keys; }
const std::vector<std::string>& keysDefsImageBuild() { return tables().defsImageBuild.keys; }
const std::vector<std::string>& keysDefsImageBuildNetwork() { return tables().defsImageBuildNetwork.keys; }
const std::vector<std::string>& keysDefsImageFilesItem() { return tables().defsImageFilesItem.keys; }
const std::vector<std::string>& keysDefsImagePackages() { return tables().defsImagePackages.keys; }
const std::vector<std::string>& keysDefsImageStepsItem() { return tables().defsImageStepsItem.keys; }
const std::vector<std::string>& keysDefsImageToolsItem() { return tables().defsImageToolsItem.keys; }
const std::vector<std::string>& keysDefsImageUsersItem() { return tables().defsImageUsersItem.keys; }
const std::vector<std::string>& keysDefsMcp() { return tables().defsMcp.keys; }
const std::vector<std::string>& keysDefsMcpServersEntry() { return tables().defsMcpServersEntry.keys; }
const std::vector<std::string>& keysDefsAuto() { return tables().defsAuto.keys; }

#define NIMBAR_SCHEMA_SECTIONS(X) \
  X(agent) \
  X(agentBaseImage) \
  X(agentDefinition) \
  X(baseImage) \
  X(baseImageAgents) \
  X(global) \
  X(globalAdvanced) \
  X(globalAgents) \
  X(globalAgentsEntry) \
  X(globalApp) \
  X(globalImages) \
  X(globalIntegrations) \
  X(globalSecurity) \
  X(globalStorage) \
  X(globalVm) \
  X(globalVmProfiles) \
  X(globalVmProfilesEntry) \
  X(globalVmWarm) \
  X(project) \
  X(projectAgents) \
  X(projectAgentsEntry) \
  X(projectProject) \
  X(rule) \
  X(ruleMethods) \
  X(rulePaths) \
  X(defsRun) \
  X(defsRunAgent) \
  X(defsRunAgentArgs) \
  X(defsRunAgentMcp) \
  X(defsRunAgentMcpAllow) \
  X(defsRunChanges) \
  X(defsRunChangesLimits) \
  X(defsRunChangesProtected) \
  X(defsRunContext) \
  X(defsRunGuest) \
  X(defsRunImage) \
  X(defsRunPorts) \
  X(defsRunSecurity) \
  X(defsRunSecurityExclude) \
  X(defsRunVm) \
  X(defsRunNetwork) \
  X(defsRunNetworkAllow) \
  X(defsRunNetworkAllowPrivate) \
  X(defsRunNetworkBlockAddresses) \
  X(defsRunNetworkBlockCountries) \
  X(defsRunNetworkDeny) \
  X(defsRunNetworkDisable) \
  X(defsRunNetworkRegistry) \
  X(defsRunNetworkTlsPassthrough) \
  X(defsRunFilesystem) \
  X(defsRunFilesystemDirect) \
  X(defsRunFilesystemVmLocal) \
  X(defsRunFilesystemVolumes) \
  X(defsImage) \
  X(defsImageBuild) \
  X(defsImageBuildNetwork) \
  X(defsImageBuildNetworkAllow) \
  X(defsImageFiles) \
  X(defsImageFilesItem) \
  X(defsImagePackages) \
  X(defsImagePackagesApt) \
  X(defsImagePackagesBrew) \
  X(defsImageRuntimes) \
  X(defsImageSteps) \
  X(defsImageStepsItem) \
  X(defsImageTools) \
  X(defsImageToolsItem) \
  X(defsImageUsers) \
  X(defsImageUsersItem) \
  X(defsImageVerify) \
  X(defsMcp) \
  X(defsMcpServers) \
  X(defsMcpServersEntry) \
  X(defsMcpServersEntryHosts) \
  X(defsAuto) \
  X(defsEnvMap)

const std::vector<const SectionSpec*>& allSections() {
  static const std::vector<const SectionSpec*> all = [] {
    std::vector<const SectionSpec*> out;
#define NIMBAR_SCHEMA_ADD(name) out.push_back(&tables().name);
    NIMBAR_SCHEMA_SECTIONS(NIMBAR_SCHEMA_ADD)
#undef NIMBAR_SCHEMA_ADD
    return out;
  }();
  return all;
}

const SectionSpec& section(std::string_view checkName) {
  static const std::unordered_map<std::string_view, const SectionSpec*> byName = [] {
    std::unordered_map<std::string_view, const SectionSpec*> out;
#define NIMBAR_SCHEMA_NAME(name) out.emplace(#name, &tables().name);
    NIMBAR_SCHEMA_SECTIONS(NIMBAR_SCHEMA_NAME)
#undef NIMBAR_SCHEMA_NAME
    return out;
  }();
  const auto found = byName.find(checkName);
  if (found == byName.end()) throw std::out_of_range("no schema section named " + std::string(checkName));
  return *found->second;
}

}  // namespace nimbar::config::SchemaChecks

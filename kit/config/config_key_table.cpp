#include "kit/config/config_key_table.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "kit/codec/record.h"
#include "kit/foundation/json_value_json.h"
#include "kit/vocab/project_setting_limits.h"

namespace nimbar {

std::size_t ConfigKeyInfo::hash() const noexcept {
  std::size_t h = std::hash<std::string>{}(path);
  h = codec::hashMix(h, keyClass ? codec::hashMix(1, static_cast<std::size_t>(*keyClass)) : 0);
  h = codec::hashMix(h, levels.size());
  for (const auto level : levels) h = codec::hashMix(h, static_cast<std::size_t>(level));
  h = codec::hashMix(h, defaultValue ? codec::hashMix(1, defaultValue->hash()) : 0);
  h = codec::hashMix(h, hint ? codec::hashMix(1, std::hash<std::string>{}(*hint)) : 0);
  return h;
}

namespace {

// A row as the tables are written: levels as their letters, the default as JSON text, and an
// empty text for "none" in the default and hint columns.
enum class Class : std::uint8_t { none, run, image };
constexpr auto kNone = Class::none;
constexpr auto kRun = Class::run;
constexpr auto kImage = Class::image;

struct Row {
  std::string_view path;
  Class keyClass;
  std::string_view levels;
  std::string_view defaultJSON;
  std::string_view hint;
};

// The JSON text of a whole number kept as a constant of the run-setting limits, so each such
// default is written in one place.
template <std::int64_t N>
struct NumberText {
  static_assert(N >= 0);
  static constexpr auto digits = [] {
    std::array<char, 20> out{};
    std::size_t size = 0;
    for (auto v = N; size == 0 || v > 0; v /= 10) out[size++] = static_cast<char>('0' + v % 10);
    std::reverse(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
    return std::pair{out, size};
  }();
  static constexpr std::string_view text{digits.first.data(), digits.second};
};
constexpr std::string_view kWarnAt = NumberText<ProjectSettingLimits::contextWarnAtDefault>::text;
constexpr std::string_view kActAt = NumberText<ProjectSettingLimits::contextActAtDefault>::text;

constexpr std::string_view kSizeHint = "write a whole number and MB or GB, for example 16GB or 20 MB";
constexpr std::string_view kModeHint = R"(deny-by-default is "allowlist")";
constexpr std::string_view kWayHint = "use off, copy or connect";

// The run section, shared by the project (twice: as is and under `agents.*.`), global and agent
// tables.
constexpr std::array<Row, 60> kRunBlock{{
    {"run", kRun, "", "", ""},
    {"run.agent", kRun, "", "", ""},
    {"run.agent.args", kRun, "APR", "", ""},
    {"run.agent.effort", kRun, "APR", "", ""},
    {"run.agent.hookSet", kRun, "GP", "", ""},
    {"run.agent.importSettings", kRun, "AP", "false", ""},
    {"run.agent.mcp", kRun, "", "", ""},
    {"run.agent.mcp.allow", kRun, "PR", "", ""},
    {"run.agent.model", kRun, "APR", "", ""},
    {"run.agent.signIn", kRun, "GAPR", "", ""},
    {"run.agent.skipPermissions", kRun, "AP", "true", ""},
    {"run.changes", kRun, "", "", ""},
    {"run.changes.apply", kRun, "GAPR", R"("manual")", ""},
    {"run.changes.limits", kRun, "GP", R"({"maxBytes": "20 MB", "maxDeletionPercent": 20, "maxDeletions": 50, "maxFiles": 200})", ""},
    {"run.changes.limits.maxBytes", kRun, "GP", R"("20 MB")", kSizeHint},
    {"run.changes.limits.maxDeletionPercent", kRun, "GP", "20", ""},
    {"run.changes.limits.maxDeletions", kRun, "GP", "50", ""},
    {"run.changes.limits.maxFiles", kRun, "GP", "200", ""},
    {"run.changes.openReviewWindow", kRun, "GP", "true", ""},
    {"run.changes.protected", kRun, "GP", "", ""},
    {"run.changes.protectedDefaults", kRun, "G", "true", ""},
    {"run.changes.review", kRun, "GP", R"("run-end")", "use run-end"},
    {"run.context", kRun, "", "", ""},
    {"run.context.actAt", kRun, "GP", kActAt, ""},
    {"run.context.atAct", kRun, "GPR", R"("notify")", ""},
    {"run.context.size", kRun, "GPR", R"("auto")", R"(write auto, or 100000 to 1000000 tokens in quotes, such as "200000")"},
    {"run.context.warnAt", kRun, "GP", kWarnAt, ""},
    {"run.env", kRun, "APR", "", ""},
    {"run.filesystem", kRun, "", "", ""},
    {"run.filesystem.direct", kRun, "", "", ""},
    {"run.filesystem.direct.snapshot", kRun, "GP", "true", ""},
    {"run.filesystem.mode", kRun, "GAPR", R"("isolated")", ""},
    {"run.filesystem.vmLocal", kRun, "GP", R"(["node_modules", ".venv", "venv", "target", ".gradle", "DerivedData", "__pycache__", ".pytest_cache"])", ""},
    {"run.filesystem.volumes", kRun, "PR", "[]", ""},
    {"run.guest", kRun, "", "", ""},
    {"run.guest.user", kRun, "GAPR", R"("agent")", "use agent, root or a user declared in image.users"},
    {"run.image", kRun, "", "", ""},
    {"run.image.version", kRun, "R", "", ""},
    {"run.network", kRun, "", "", ""},
    {"run.network.allow", kRun, "GAPR", "", ""},
    {"run.network.allowPrivate", kRun, "P", "[]", ""},
    {"run.network.blockAddresses", kRun, "GAPR", "[]", ""},
    {"run.network.blockCountries", kRun, "GAPR", R"(["KP"])", ""},
    {"run.network.deny", kRun, "GAPR", "[]", ""},
    {"run.network.disable", kRun, "AP", "", ""},
    {"run.network.mode", kRun, "GAPR", R"("allowlist")", kModeHint},
    {"run.network.quic", kRun, "GAPR", "false", ""},
    {"run.network.recordBodies", kRun, "GP", "true", ""},
    {"run.network.registry", kRun, "", "", ""},
    {"run.network.registry.cooldownDays", kRun, "GP", "7", ""},
    {"run.network.registry.installScripts", kRun, "GP", "false", ""},
    {"run.network.tlsPassthrough", kRun, "GAPR", "[]", ""},
    {"run.ports", kRun, "PR", "[]", ""},
    {"run.profile", kRun, "GAPR", R"("strict")", "use strict or open-network"},
    {"run.security", kRun, "", "", ""},
    {"run.security.exclude", kRun, "GP", "", ""},
    {"run.vm", kRun, "", "", ""},
    {"run.vm.cpus", kRun, "GAPR", "", ""},
    {"run.vm.memory", kRun, "GAPR", "", kSizeHint},
    {"run.vm.profile", kRun, "GAPR", R"("standard")", "use a profile name from vm.profiles, such as small, standard or large"},
}};

constexpr std::array<Row, 1> kAgentsSection{{{"agents", kNone, "", "", ""}}};

constexpr std::array<Row, 5> kAuto{{
    {"auto", kNone, "", "", ""},
    {"auto.context", kNone, "GP", R"("off")", ""},
    {"auto.memory", kNone, "GP", R"("off")", ""},
    {"auto.model", kNone, "GP", R"("off")", ""},
    {"auto.provider", kNone, "GP", R"("rules")", ""},
}};

constexpr std::array<Row, 21> kProjectImage{{
    {"image", kImage, "", "", ""},
    {"image.arch", kImage, "P", "", ""},
    {"image.base", kImage, "P", "", ""},
    {"image.build", kImage, "", "", ""},
    {"image.build.network", kImage, "P", R"({"mode": "allowlist"})", ""},
    {"image.build.network.allow", kImage, "", "", ""},
    {"image.build.network.mode", kImage, "", R"("allowlist")", kModeHint},
    {"image.disk", kImage, "P", R"("100GB")", kSizeHint},
    {"image.distro", kImage, "P", "", ""},
    {"image.env", kImage, "P", "", ""},
    {"image.files", kImage, "P", "", ""},
    {"image.os", kImage, "P", R"("linux")", ""},
    {"image.packages", kImage, "P", "", ""},
    {"image.packages.apt", kImage, "", "", ""},
    {"image.packages.brew", kImage, "", "", ""},
    {"image.rosetta", kImage, "P", "false", ""},
    {"image.runtimes", kImage, "P", "", ""},
    {"image.steps", kImage, "P", "", ""},
    {"image.tools", kImage, "P", "", ""},
    {"image.users", kImage, "P", "", ""},
    {"image.verify", kImage, "P", "", ""},
}};

constexpr std::array<Row, 1> kKind{{{"kind", kNone, "", "", ""}}};
constexpr std::array<Row, 1> kSchema{{{"schema", kNone, "", "", ""}}};

constexpr std::array<Row, 4> kMcp{{
    {"mcp", kNone, "", "", ""},
    {"mcp.servers", kNone, "GP", "", ""},
    {"mcp.servers.*.hosts", kNone, "", "", ""},
    {"mcp.servers.*.way", kNone, "", R"("off")", kWayHint},
}};

constexpr std::array<Row, 4> kProjectIdentity{{
    {"project", kNone, "", "", ""},
    {"project.id", kNone, "", "", "write the project id, such as payments-api-3f9a2c"},
    {"project.name", kNone, "", "", ""},
    {"project.path", kNone, "", "", "write the project folder's absolute path"},
}};

// Global rows before `auto` and between `auto` and `kind`.
constexpr std::array<Row, 10> kGlobalHead{{
    {"advanced", kNone, "", "", ""},
    {"advanced.keepVM", kNone, "G", "false", ""},
    {"advanced.logLevel", kNone, "G", R"("info")", ""},
    {"agents", kNone, "", "", ""},
    {"agents.*.enabled", kNone, "G", "true", ""},
    {"app", kNone, "", "", ""},
    {"app.banner", kNone, "G", "true", ""},
    {"app.launchAtLogin", kNone, "G", "true", ""},
    {"app.menuBarIcon", kNone, "G", "true", ""},
    {"app.terminalApp", kNone, "G", R"("terminal")", "use terminal or iterm2"},
}};

constexpr std::array<Row, 7> kGlobalImagesIntegrations{{
    {"images", kNone, "", "", ""},
    {"images.autoRebuild", kNone, "G", "true", ""},
    {"images.concurrentBuilds", kNone, "G", "1", ""},
    {"images.keepVersions", kNone, "G", "2", ""},
    {"images.maxAgeDays", kNone, "G", "14", ""},
    {"integrations", kNone, "", "", ""},
    {"integrations.otlpEndpoint", kNone, "G", "", ""},
}};

// The data folder default is the Linux one (XDG data home), not the original platform's.
constexpr std::array<Row, 18> kGlobalTail{{
    {"security", kNone, "", "", ""},
    {"security.canaries", kNone, "G", "true", ""},
    {"security.pauseOnCanary", kNone, "G", "true", ""},
    {"security.terminalFilter", kNone, "G", "true", ""},
    {"storage", kNone, "", "", ""},
    {"storage.bodyRetentionDays", kNone, "G", "30", ""},
    {"storage.keepRunsDays", kNone, "G", "0", ""},
    {"storage.root", kNone, "G", R"("~/.local/share/nimbar-preview")", "write an absolute path, or one that starts with ~/"},
    {"storage.undoRetentionDays", kNone, "G", "30", ""},
    {"storage.workspaceRetentionDays", kNone, "G", "7", ""},
    {"vm", kNone, "", "", ""},
    {"vm.memoryBudgetPercent", kNone, "G", "75", "use a value from 25 to 90"},
    {"vm.profiles", kNone, "G", R"({"large": {"cpus": 8, "memory": "24GB"}, "small": {"cpus": 2, "memory": "4GB"}, "standard": {"cpus": 4, "memory": "12GB"}})", ""},
    {"vm.profiles.*.cpus", kNone, "", "", ""},
    {"vm.profiles.*.memory", kNone, "", "", kSizeHint},
    {"vm.warm", kNone, "", "", ""},
    {"vm.warm.linux", kNone, "G", "1", ""},
    {"vm.warm.macos", kNone, "G", "0", ""},
}};

constexpr std::array<Row, 5> kAgentHead{{
    {"baseImage", kNone, "", "", ""},
    {"baseImage.version", kNone, "", "", ""},
    {"definition", kNone, "", "", ""},
    {"id", kNone, "", "", ""},
    {"kind", kNone, "", "", ""},
}};

constexpr std::array<Row, 15> kBaseImage{{
    {"agents", kImage, "", "", ""},
    {"env", kImage, "P", "", ""},
    {"files", kImage, "P", "", ""},
    {"from", kImage, "", "", "write a base definition name such as ubuntu-24.04"},
    {"kind", kNone, "", "", ""},
    {"name", kNone, "", "", "use lowercase letters, digits, dots, hyphens and underscores"},
    {"os", kImage, "", "", ""},
    {"packages", kImage, "P", "", ""},
    {"packages.apt", kImage, "", "", ""},
    {"packages.brew", kImage, "", "", ""},
    {"runtimes", kImage, "P", "", ""},
    {"schema", kNone, "", "", ""},
    {"steps", kImage, "P", "", ""},
    {"tools", kImage, "P", "", ""},
    {"users", kImage, "P", "", ""},
}};

ConfigKeyInfo makeInfo(const Row& row, std::string_view prefix) {
  ConfigKeyInfo info;
  info.path.reserve(prefix.size() + row.path.size());
  info.path.append(prefix).append(row.path);
  if (row.keyClass == Class::run) info.keyClass = ConfigKeyInfo::KeyClass::run;
  if (row.keyClass == Class::image) info.keyClass = ConfigKeyInfo::KeyClass::image;
  for (const char letter : row.levels) info.levels.push_back(*enumFrom<ConfigKeyInfo::Level>(std::string_view(&letter, 1)));
  if (!row.defaultJSON.empty()) info.defaultValue = fromJSON<JSONValue>(parseJSON(row.defaultJSON));
  if (!row.hint.empty()) info.hint = std::string(row.hint);
  return info;
}

// One run of rows with a path prefix; a table is a list of these, in table order.
struct Part {
  std::span<const Row> rows;
  std::string_view prefix = {};
};

std::vector<ConfigKeyInfo> build(std::initializer_list<Part> parts) {
  std::size_t size = 0;
  for (const auto& part : parts) size += part.rows.size();
  std::vector<ConfigKeyInfo> table;
  table.reserve(size);
  for (const auto& part : parts)
    for (const auto& row : part.rows) table.push_back(makeInfo(row, part.prefix));
  return table;
}

}  // namespace

const std::vector<ConfigKeyInfo>& ConfigKeyTable::agent() {
  static const auto table = build({{kAgentHead}, {kRunBlock}, {kSchema}});
  return table;
}

const std::vector<ConfigKeyInfo>& ConfigKeyTable::baseImage() {
  static const auto table = build({{kBaseImage}});
  return table;
}

const std::vector<ConfigKeyInfo>& ConfigKeyTable::global() {
  static const auto table =
      build({{kGlobalHead}, {kAuto}, {kGlobalImagesIntegrations}, {kKind}, {kMcp}, {kRunBlock}, {kSchema}, {kGlobalTail}});
  return table;
}

const std::vector<ConfigKeyInfo>& ConfigKeyTable::project() {
  static const auto table = build({{kAgentsSection},
                                   {kRunBlock, "agents.*."},
                                   {kAuto},
                                   {kProjectImage},
                                   {kKind},
                                   {kMcp},
                                   {kProjectIdentity},
                                   {kRunBlock},
                                   {kSchema}});
  return table;
}

const std::vector<ConfigKeyInfo>& ConfigKeyTable::keys(ConfigKind kind) {
  switch (kind) {
    case ConfigKind::agent: return agent();
    case ConfigKind::baseImage: return baseImage();
    case ConfigKind::global: return global();
    case ConfigKind::project: return project();
  }
  return project();  // unreachable: every kind is handled above
}

}  // namespace nimbar

// The Global settings file (`config.yaml` at the top of the configuration root). It is also the
// typed form of the folded effective configuration: keys it does not declare (the project's
// `image` section among them) are passed over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/config/config_auto.h"
#include "kit/config/config_kind.h"
#include "kit/config/config_mcp.h"
#include "kit/config/config_run.h"

namespace nimbar {

// Nested records live at namespace scope and are named inside ConfigGlobal by aliases (see
// config_run.h for why).
struct ConfigGlobalAdvanced {
  enum class LogLevel { error, warning, info, debug };
  std::optional<bool> keepVM{};
  std::optional<LogLevel> logLevel{};
  bool operator==(const ConfigGlobalAdvanced&) const = default;
};

struct ConfigGlobalAgentsEntry {
  std::optional<bool> enabled{};
  bool operator==(const ConfigGlobalAgentsEntry&) const = default;
};

struct ConfigGlobalApp {
  enum class TerminalApp { terminal, iterm2 };
  std::optional<bool> banner{};
  std::optional<bool> launchAtLogin{};
  std::optional<bool> menuBarIcon{};
  std::optional<TerminalApp> terminalApp{};
  bool operator==(const ConfigGlobalApp&) const = default;
};

struct ConfigGlobalImages {
  std::optional<bool> autoRebuild{};
  std::optional<std::int64_t> concurrentBuilds{};
  std::optional<std::int64_t> keepVersions{};
  std::optional<std::int64_t> maxAgeDays{};
  bool operator==(const ConfigGlobalImages&) const = default;
};

struct ConfigGlobalIntegrations {
  std::optional<std::string> otlpEndpoint{};
  bool operator==(const ConfigGlobalIntegrations&) const = default;
};

struct ConfigGlobalSecurity {
  std::optional<bool> canaries{};
  std::optional<bool> pauseOnCanary{};
  std::optional<bool> terminalFilter{};
  bool operator==(const ConfigGlobalSecurity&) const = default;
};

struct ConfigGlobalStorage {
  std::optional<std::int64_t> bodyRetentionDays{};
  std::optional<std::int64_t> keepRunsDays{};
  std::optional<std::string> root{};  // held as written: neither trimmed nor ~/-expanded
  std::optional<std::int64_t> undoRetentionDays{};
  std::optional<std::int64_t> workspaceRetentionDays{};
  bool operator==(const ConfigGlobalStorage&) const = default;
};

struct ConfigGlobalVmProfilesEntry {
  std::optional<std::int64_t> cpus{};
  std::optional<std::string> memory{};  // "8 GB": kept as written
  bool operator==(const ConfigGlobalVmProfilesEntry&) const = default;
};

struct ConfigGlobalVmWarm {
  std::optional<std::int64_t> linux{};
  std::optional<std::int64_t> macos{};
  bool operator==(const ConfigGlobalVmWarm&) const = default;
};

struct ConfigGlobalVm {
  using ProfilesEntry = ConfigGlobalVmProfilesEntry;
  using Warm = ConfigGlobalVmWarm;
  std::optional<std::int64_t> memoryBudgetPercent{};
  std::optional<std::map<std::string, ProfilesEntry>> profiles{};
  std::optional<Warm> warm{};
  bool operator==(const ConfigGlobalVm&) const = default;
};

struct ConfigGlobal {
  using Advanced = ConfigGlobalAdvanced;
  using AgentsEntry = ConfigGlobalAgentsEntry;
  using App = ConfigGlobalApp;
  using Images = ConfigGlobalImages;
  using Integrations = ConfigGlobalIntegrations;
  using Security = ConfigGlobalSecurity;
  using Storage = ConfigGlobalStorage;
  using Vm = ConfigGlobalVm;

  std::optional<Advanced> advanced{};
  std::optional<std::map<std::string, AgentsEntry>> agents{};
  std::optional<App> app{};
  std::optional<ConfigAuto> auto_{};  // key "auto"
  std::optional<Images> images{};
  std::optional<Integrations> integrations{};
  std::optional<std::string> kind{};  // any text; validation judges it
  std::optional<ConfigMcp> mcp{};
  std::optional<ConfigRun> run{};
  std::optional<std::int64_t> schema{};
  std::optional<Security> security{};
  std::optional<Storage> storage{};
  std::optional<Vm> vm{};
  bool operator==(const ConfigGlobal&) const = default;
};

constexpr auto enumOf(std::type_identity<ConfigGlobal::Advanced::LogLevel>) {
  using enum ConfigGlobal::Advanced::LogLevel;
  return codec::enumeration<ConfigGlobal::Advanced::LogLevel>(
      "ConfigGlobal.Advanced.LogLevel", {{error, "error"}, {warning, "warning"}, {info, "info"}, {debug, "debug"}});
}
constexpr auto enumOf(std::type_identity<ConfigGlobal::App::TerminalApp>) {
  using enum ConfigGlobal::App::TerminalApp;
  return codec::enumeration<ConfigGlobal::App::TerminalApp>("ConfigGlobal.App.TerminalApp",
                                                            {{terminal, "terminal"}, {iterm2, "iterm2"}});
}

constexpr auto recordOf(std::type_identity<ConfigGlobal::Advanced>) {
  using R = ConfigGlobal::Advanced;
  return codec::record<R>(kConfigRecordRules, codec::field("keepVM", &R::keepVM), codec::field("logLevel", &R::logLevel));
}
constexpr auto recordOf(std::type_identity<ConfigGlobal::AgentsEntry>) {
  using R = ConfigGlobal::AgentsEntry;
  return codec::record<R>(kConfigRecordRules, codec::field("enabled", &R::enabled));
}
constexpr auto recordOf(std::type_identity<ConfigGlobal::App>) {
  using R = ConfigGlobal::App;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("banner", &R::banner),
                          codec::field("launchAtLogin", &R::launchAtLogin),
                          codec::field("menuBarIcon", &R::menuBarIcon),
                          codec::field("terminalApp", &R::terminalApp));
}
constexpr auto recordOf(std::type_identity<ConfigGlobal::Images>) {
  using R = ConfigGlobal::Images;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("autoRebuild", &R::autoRebuild),
                          codec::field("concurrentBuilds", &R::concurrentBuilds),
                          codec::field("keepVersions", &R::keepVersions),
                          codec::field("maxAgeDays", &R::maxAgeDays));
}
constexpr auto recordOf(std::type_identity<ConfigGlobal::Integrations>) {
  using R = ConfigGlobal::Integrations;
  return codec::record<R>(kConfigRecordRules, codec::field("otlpEndpoint", &R::otlpEndpoint));
}
constexpr auto recordOf(std::type_identity<ConfigGlobal::Security>) {
  using R = ConfigGlobal::Security;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("canaries", &R::canaries),
                          codec::field("pauseOnCanary", &R::pauseOnCanary),
                          codec::field("terminalFilter", &R::terminalFilter));
}
constexpr auto recordOf(std::type_identity<ConfigGlobal::Storage>) {
  using R = ConfigGlobal::Storage;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("bodyRetentionDays", &R::bodyRetentionDays),
                          codec::field("keepRunsDays", &R::keepRunsDays),
                          codec::field("root", &R::root),
                          codec::field("undoRetentionDays", &R::undoRetentionDays),
                          codec::field("workspaceRetentionDays", &R::workspaceRetentionDays));
}
constexpr auto recordOf(std::type_identity<ConfigGlobal::Vm::ProfilesEntry>) {
  using R = ConfigGlobal::Vm::ProfilesEntry;
  return codec::record<R>(kConfigRecordRules, codec::field("cpus", &R::cpus), codec::field("memory", &R::memory));
}
constexpr auto recordOf(std::type_identity<ConfigGlobal::Vm::Warm>) {
  using R = ConfigGlobal::Vm::Warm;
  return codec::record<R>(kConfigRecordRules, codec::field("linux", &R::linux), codec::field("macos", &R::macos));
}
constexpr auto recordOf(std::type_identity<ConfigGlobal::Vm>) {
  using R = ConfigGlobal::Vm;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("memoryBudgetPercent", &R::memoryBudgetPercent),
                          codec::field("profiles", &R::profiles),
                          codec::field("warm", &R::warm));
}
constexpr auto recordOf(std::type_identity<ConfigGlobal>) {
  using R = ConfigGlobal;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("advanced", &R::advanced),
                          codec::field("agents", &R::agents),
                          codec::field("app", &R::app),
                          codec::field("auto", &R::auto_),
                          codec::field("images", &R::images),
                          codec::field("integrations", &R::integrations),
                          codec::field("kind", &R::kind),
                          codec::field("mcp", &R::mcp),
                          codec::field("run", &R::run),
                          codec::field("schema", &R::schema),
                          codec::field("security", &R::security),
                          codec::field("storage", &R::storage),
                          codec::field("vm", &R::vm));
}

}  // namespace nimbar

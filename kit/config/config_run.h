// The run section of the settings files: how a run is set up. The same record stands under `run`
// in the Global, Agent and Project files and in each `agents.<id>` entry of a Project file. It
// holds what was written; the configuration model folds it and supplies the defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/config/config_enums.h"
#include "kit/config/config_kind.h"
#include "kit/config/config_rule.h"
#include "kit/config/config_security_profile.h"

namespace nimbar {

// The nested sections are defined at namespace scope and named inside ConfigRun by aliases
// (ConfigRun::Agent, ConfigRun::Agent::Mcp, ...): clang rejects default member initialisers of a
// class nested in one that uses it as a member's type.
struct ConfigRunAgentMcp {
  std::optional<std::vector<std::string>> allow{};
  bool operator==(const ConfigRunAgentMcp&) const = default;
};

struct ConfigRunAgent {
  using Mcp = ConfigRunAgentMcp;
  std::optional<std::vector<std::string>> args{};
  std::optional<std::string> effort{};
  std::optional<std::string> hookSet{};
  std::optional<bool> importSettings{};
  std::optional<Mcp> mcp{};
  std::optional<std::string> model{};
  std::optional<std::string> signIn{};
  std::optional<bool> skipPermissions{};
  bool operator==(const ConfigRunAgent&) const = default;
};

struct ConfigRunChangesLimits {
  std::optional<std::string> maxBytes{};  // "20 MB": kept as written
  std::optional<std::int64_t> maxDeletionPercent{};
  std::optional<std::int64_t> maxDeletions{};
  std::optional<std::int64_t> maxFiles{};
  bool operator==(const ConfigRunChangesLimits&) const = default;
};

struct ConfigRunChanges {
  using Limits = ConfigRunChangesLimits;
  std::optional<ConfigChangeApply> apply{};
  std::optional<Limits> limits{};
  std::optional<bool> openReviewWindow{};
  std::optional<std::vector<std::string>> protected_{};  // key "protected"
  std::optional<bool> protectedDefaults{};
  std::optional<ConfigChangeReview> review{};
  bool operator==(const ConfigRunChanges&) const = default;
};

struct ConfigRunContext {
  enum class AtAct { notify, compact, pause };
  std::optional<std::int64_t> actAt{};
  std::optional<AtAct> atAct{};
  std::optional<std::string> size{};
  std::optional<std::int64_t> warnAt{};
  bool operator==(const ConfigRunContext&) const = default;
};

struct ConfigRunFilesystemDirect {
  std::optional<bool> snapshot{};
  bool operator==(const ConfigRunFilesystemDirect&) const = default;
};

struct ConfigRunFilesystem {
  using Direct = ConfigRunFilesystemDirect;
  std::optional<Direct> direct{};
  std::optional<ConfigFilesystemMode> mode{};
  std::optional<std::vector<std::string>> vmLocal{};
  std::optional<std::vector<std::string>> volumes{};
  bool operator==(const ConfigRunFilesystem&) const = default;
};

struct ConfigRunGuest {
  std::optional<std::string> user{};
  bool operator==(const ConfigRunGuest&) const = default;
};

struct ConfigRunImage {
  std::optional<std::int64_t> version{};
  bool operator==(const ConfigRunImage&) const = default;
};

struct ConfigRunNetworkRegistry {
  std::optional<std::int64_t> cooldownDays{};
  std::optional<bool> installScripts{};
  bool operator==(const ConfigRunNetworkRegistry&) const = default;
};

struct ConfigRunNetwork {
  using Registry = ConfigRunNetworkRegistry;
  std::optional<std::vector<ConfigRule>> allow{};
  std::optional<std::vector<std::string>> allowPrivate{};
  std::optional<std::vector<std::string>> blockAddresses{};
  std::optional<std::vector<std::string>> blockCountries{};
  std::optional<std::vector<std::string>> deny{};
  std::optional<std::vector<std::string>> disable{};
  std::optional<ConfigNetworkMode> mode{};
  std::optional<bool> quic{};
  std::optional<bool> recordBodies{};
  std::optional<Registry> registry{};
  std::optional<std::vector<std::string>> tlsPassthrough{};
  bool operator==(const ConfigRunNetwork&) const = default;
};

struct ConfigRunSecurity {
  std::optional<std::vector<std::string>> exclude{};
  bool operator==(const ConfigRunSecurity&) const = default;
};

struct ConfigRunVm {
  std::optional<std::int64_t> cpus{};
  std::optional<std::string> memory{};   // "12GB": kept as written
  std::optional<std::string> profile{};  // a VM size name, not a security profile
  bool operator==(const ConfigRunVm&) const = default;
};

struct ConfigRun {
  using Agent = ConfigRunAgent;
  using Changes = ConfigRunChanges;
  using Context = ConfigRunContext;
  using Filesystem = ConfigRunFilesystem;
  using Guest = ConfigRunGuest;
  using Image = ConfigRunImage;
  using Network = ConfigRunNetwork;
  using Security = ConfigRunSecurity;
  using Vm = ConfigRunVm;

  std::optional<Agent> agent{};
  std::optional<Changes> changes{};
  std::optional<Context> context{};
  std::optional<std::map<std::string, std::string>> env{};
  std::optional<Filesystem> filesystem{};
  std::optional<Guest> guest{};
  std::optional<Image> image{};
  std::optional<Network> network{};
  std::optional<std::vector<std::string>> ports{};
  std::optional<ConfigSecurityProfile> profile{};
  std::optional<Security> security{};
  std::optional<Vm> vm{};
  bool operator==(const ConfigRun&) const = default;
};

constexpr auto enumOf(std::type_identity<ConfigRun::Context::AtAct>) {
  using enum ConfigRun::Context::AtAct;
  return codec::enumeration<ConfigRun::Context::AtAct>(
      "ConfigRun.Context.AtAct", {{notify, "notify"}, {compact, "compact"}, {pause, "pause"}});
}

constexpr auto recordOf(std::type_identity<ConfigRun::Agent::Mcp>) {
  using R = ConfigRun::Agent::Mcp;
  return codec::record<R>(kConfigRecordRules, codec::field("allow", &R::allow));
}
constexpr auto recordOf(std::type_identity<ConfigRun::Agent>) {
  using R = ConfigRun::Agent;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("args", &R::args),
                          codec::field("effort", &R::effort),
                          codec::field("hookSet", &R::hookSet),
                          codec::field("importSettings", &R::importSettings),
                          codec::field("mcp", &R::mcp),
                          codec::field("model", &R::model),
                          codec::field("signIn", &R::signIn),
                          codec::field("skipPermissions", &R::skipPermissions));
}
constexpr auto recordOf(std::type_identity<ConfigRun::Changes::Limits>) {
  using R = ConfigRun::Changes::Limits;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("maxBytes", &R::maxBytes),
                          codec::field("maxDeletionPercent", &R::maxDeletionPercent),
                          codec::field("maxDeletions", &R::maxDeletions),
                          codec::field("maxFiles", &R::maxFiles));
}
constexpr auto recordOf(std::type_identity<ConfigRun::Changes>) {
  using R = ConfigRun::Changes;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("apply", &R::apply),
                          codec::field("limits", &R::limits),
                          codec::field("openReviewWindow", &R::openReviewWindow),
                          codec::field("protected", &R::protected_),
                          codec::field("protectedDefaults", &R::protectedDefaults),
                          codec::field("review", &R::review));
}
constexpr auto recordOf(std::type_identity<ConfigRun::Context>) {
  using R = ConfigRun::Context;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("actAt", &R::actAt),
                          codec::field("atAct", &R::atAct),
                          codec::field("size", &R::size),
                          codec::field("warnAt", &R::warnAt));
}
constexpr auto recordOf(std::type_identity<ConfigRun::Filesystem::Direct>) {
  using R = ConfigRun::Filesystem::Direct;
  return codec::record<R>(kConfigRecordRules, codec::field("snapshot", &R::snapshot));
}
constexpr auto recordOf(std::type_identity<ConfigRun::Filesystem>) {
  using R = ConfigRun::Filesystem;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("direct", &R::direct),
                          codec::field("mode", &R::mode),
                          codec::field("vmLocal", &R::vmLocal),
                          codec::field("volumes", &R::volumes));
}
constexpr auto recordOf(std::type_identity<ConfigRun::Guest>) {
  using R = ConfigRun::Guest;
  return codec::record<R>(kConfigRecordRules, codec::field("user", &R::user));
}
constexpr auto recordOf(std::type_identity<ConfigRun::Image>) {
  using R = ConfigRun::Image;
  return codec::record<R>(kConfigRecordRules, codec::field("version", &R::version));
}
constexpr auto recordOf(std::type_identity<ConfigRun::Network::Registry>) {
  using R = ConfigRun::Network::Registry;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("cooldownDays", &R::cooldownDays),
                          codec::field("installScripts", &R::installScripts));
}
constexpr auto recordOf(std::type_identity<ConfigRun::Network>) {
  using R = ConfigRun::Network;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("allow", &R::allow),
                          codec::field("allowPrivate", &R::allowPrivate),
                          codec::field("blockAddresses", &R::blockAddresses),
                          codec::field("blockCountries", &R::blockCountries),
                          codec::field("deny", &R::deny),
                          codec::field("disable", &R::disable),
                          codec::field("mode", &R::mode),
                          codec::field("quic", &R::quic),
                          codec::field("recordBodies", &R::recordBodies),
                          codec::field("registry", &R::registry),
                          codec::field("tlsPassthrough", &R::tlsPassthrough));
}
constexpr auto recordOf(std::type_identity<ConfigRun::Security>) {
  using R = ConfigRun::Security;
  return codec::record<R>(kConfigRecordRules, codec::field("exclude", &R::exclude));
}
constexpr auto recordOf(std::type_identity<ConfigRun::Vm>) {
  using R = ConfigRun::Vm;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("cpus", &R::cpus),
                          codec::field("memory", &R::memory),
                          codec::field("profile", &R::profile));
}
constexpr auto recordOf(std::type_identity<ConfigRun>) {
  using R = ConfigRun;
  return codec::record<R>(kConfigRecordRules,
                          codec::field("agent", &R::agent),
                          codec::field("changes", &R::changes),
                          codec::field("context", &R::context),
                          codec::field("env", &R::env),
                          codec::field("filesystem", &R::filesystem),
                          codec::field("guest", &R::guest),
                          codec::field("image", &R::image),
                          codec::field("network", &R::network),
                          codec::field("ports", &R::ports),
                          codec::field("profile", &R::profile),
                          codec::field("security", &R::security),
                          codec::field("vm", &R::vm));
}

}  // namespace nimbar

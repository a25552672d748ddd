// The VM rules: a finished configuration is held against them and against what its role
// expects, and every breach is collected before one error names them all.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nimbard/vm/host_facts.h"
#include "daemon/nimbard/vm/linux_vm_role.h"
#include "daemon/nimbard/vm/vm_configuration.h"

namespace nimbar::daemon {

struct ConfigViolation {
  enum class Rule { share, network, macAddress, forbiddenDevice, requiredDevice, storage, platform, bootLoader, resources };
  static constexpr std::array<Rule, 9> allRules = {Rule::share,          Rule::network,  Rule::macAddress,
                                                   Rule::forbiddenDevice, Rule::requiredDevice, Rule::storage,
                                                   Rule::platform,       Rule::bootLoader, Rule::resources};
  static std::string_view rawValue(Rule rule);
  // Exactly the case names; no rule for any other text.
  static std::optional<Rule> ruleNamed(std::string_view raw);

  Rule rule;
  std::string detail;  // no full stop at the end

  // "storage: the root disk is read-only"
  std::string text() const;
  bool operator==(const ConfigViolation&) const = default;
};

struct ConfigInspection {
  static constexpr std::string_view shareTag = "share";
  static constexpr std::string_view rosettaTag = "rosetta";

  struct Expectation {
    LinuxVMRole role = LinuxVMRole::run;
    bool rosetta = false;
    std::optional<std::filesystem::path> shareFolder;

    bool wantsWorkspaceShare() const { return shareFolder.has_value() && mayShare(role); }
    bool wantsRosettaShare() const { return rosetta && role == LinuxVMRole::run; }
    bool operator==(const Expectation&) const = default;
  };

  // Every breach, in rule-group order; empty when the configuration passes. `limits` are the
  // host's bounds of CPUs and memory.
  static std::vector<ConfigViolation> violations(const VMConfiguration& configuration, const Expectation& expected,
                                                 const HostLimits& limits);
  // Throws NimbarError (internal) naming every breach, one per line.
  static void check(const VMConfiguration& configuration, const Expectation& expected, const HostLimits& limits);
  // "root disk caching=cached synchronization=fsync balloon=1 cpus=4 memory=8192MiB fileSystemDevices=2"
  static std::string summary(const VMConfiguration& configuration);
  static std::string name(DiskCachingMode mode);
  static std::string name(DiskSynchronizationMode mode);
};

}  // namespace nimbar::daemon

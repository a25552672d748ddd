// Turns one LinuxVMRequest into a checked VM configuration: refuses requests that break the
// share, seed-disk and Rosetta rules, creates the VM's new EFI variable store, opens its disks,
// builds the fixed device set, inspects it and checks it against the host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "daemon/nimbard/vm/config_inspection.h"
#include "daemon/nimbard/vm/host_facts.h"
#include "daemon/nimbard/vm/linux_vm_request.h"
#include "daemon/nimbard/vm/vm_configuration.h"

namespace nimbar::daemon {

// Rosetta does not exist on Linux: the live answer is always notSupported. Tests inject others.
enum class RosettaAvailability : int { notSupported = 0, notInstalled = 1, installed = 2 };

struct LinuxVMConfiguration {
  VMConfiguration configuration;
  ConfigInspection::Expectation expectation;
  std::vector<std::uint8_t> machineIdentifier;
  std::string macAddress;
  std::filesystem::path efiVariableStore;
  std::string summary;
};

class LinuxConfig {
 public:
  using RosettaCheck = std::function<RosettaAvailability()>;
  // Throws with the reason the configuration cannot run on this host.
  using Validator = std::function<void(const VMConfiguration&, const HostFacts&)>;

  explicit LinuxConfig(HostFacts facts, RosettaCheck rosettaAvailability = {}, Validator validator = {});

  // Throws NimbarError. On a failure after the EFI store was created, the store is removed again;
  // a file that was there before is never touched.
  LinuxVMConfiguration make(const LinuxVMRequest& request) const;

  const HostFacts& facts() const { return facts_; }

  static std::int64_t clampedCPUCount(std::int64_t count, const HostLimits& limits);
  // Rounded down to whole MiB, then within the limits.
  static std::uint64_t clampedMemorySize(std::uint64_t bytes, const HostLimits& limits);

  // The live host check: QEMU and the firmware are there, the accelerator opens, the resources
  // are within bounds and every handed descriptor is open. Throws NimbarError with the reason.
  static void validateOnHost(const VMConfiguration& configuration, const HostFacts& facts);

 private:
  HostFacts facts_;
  RosettaCheck rosettaAvailability_;
  Validator validator_;
};

}  // namespace nimbar::daemon

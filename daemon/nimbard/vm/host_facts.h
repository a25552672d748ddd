// What the VM code needs to know of the host: the QEMU program, the EFI firmware, the
// accelerator, whether virtiofs is possible, and the bounds of CPUs and memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbar::daemon {

enum class Accelerator { kvm, tcg };

constexpr std::string_view acceleratorName(Accelerator a) { return a == Accelerator::kvm ? "kvm" : "tcg"; }

struct EFIFirmware {
  std::filesystem::path code;               // read-only pflash
  std::filesystem::path variablesTemplate;  // copied into each VM's new variable store
  bool operator==(const EFIFirmware&) const = default;
};

struct HostLimits {
  std::int64_t minimumCPUCount = 1;
  std::int64_t maximumCPUCount = 1;                           // the online CPUs
  std::uint64_t minimumMemorySize = std::uint64_t{128} << 20;
  std::uint64_t maximumMemorySize = std::uint64_t{128} << 20;  // physical memory, whole MiB

  // From the online CPUs and the physical memory (rounded down to whole MiB, at least the minimum).
  static HostLimits of(std::int64_t onlineCPUs, std::uint64_t physicalMemory);
};

struct HostFacts {
  std::filesystem::path qemuBinary;
  Accelerator accelerator = Accelerator::tcg;
  std::optional<EFIFirmware> firmware;
  // An unprivileged virtiofsd; absent: the share goes over 9p.
  std::optional<std::filesystem::path> virtiofsd;
  HostLimits limits;

  // This host, as it is now. Blocking: reads the firmware descriptors and tries /dev/kvm.
  static HostFacts probe();
};

// The first descriptor, in file-name order, of QEMU's firmware folder (*.json) for EFI on
// x86_64 q35 machines with neither SMM, secure boot nor enrolled keys. Unreadable or malformed
// descriptors are passed over.
std::optional<EFIFirmware> findEFIFirmware(const std::filesystem::path& descriptorFolder);
// One descriptor's firmware, when it is such a descriptor.
std::optional<EFIFirmware> efiFirmwareOf(std::string_view descriptorJSON);

// NIMBAR_VM_ACCEL ("kvm" or "tcg") wins; else KVM when it works, else TCG.
Accelerator chooseAccelerator(std::optional<std::string_view> override, bool kvmWorks);
// /dev/kvm opens and creates a VM.
bool kvmWorks();

}  // namespace nimbar::daemon

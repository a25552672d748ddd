#include "daemon/nimbard/vm/linux_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kit/foundation/identifiers.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/io/file_clone.h"

namespace nimbar::daemon {

namespace {

namespace fs = std::filesystem;
using Code = NimbarError::Code;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

void refuseShare(const LinuxVMRequest& r) {
  if (!r.sharedFolder) return;
  const std::string path = r.sharedFolder->string();
  if (!mayShare(r.role))
    throw NimbarError(Code::shareRefused, "A build VM never gets a shared folder (MC-2), so " + path + " was not shared.");
  struct stat st {};
  if (::lstat(r.sharedFolder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw NimbarError(Code::shareRefused, "The share folder " + path + " is not a plain folder, so it was not shared.");
}

void checkSeed(const LinuxVMRequest& r) {
  if (r.role == LinuxVMRole::baseBuild && !r.seedDisk)
    throw NimbarError(Code::internal, "A base image build needs its seed disk.");
  if (r.role != LinuxVMRole::baseBuild && r.seedDisk)
    throw NimbarError(Code::internal, "Only a base image build gets a seed disk (B13); this " +
                                          std::string(displayName(r.role)) + " does not.");
}

void checkRosettaInstalled(RosettaAvailability availability) {
  switch (availability) {
    case RosettaAvailability::installed: return;
    case RosettaAvailability::notSupported:
      throw NimbarError(Code::invalidState,
                        "This computer does not support Rosetta for Linux VMs. Remove image.rosetta: true from the "
                        "image; Linux VMs here run this computer's own architecture.");
    case RosettaAvailability::notInstalled:
      throw NimbarError(Code::invalidState,
                        "Rosetta is not installed on this computer. The image sets image.rosetta: true, so its VMs "
                        "need it. Nimbar does not install Rosetta. Install it with \"softwareupdate "
                        "--install-rosetta\", then start again.");
  }
  throw NimbarError(Code::invalidState,
                    "Nimbar cannot tell whether Rosetta is installed on this computer, so it did not start a VM whose "
                    "image sets image.rosetta: true.");
}

// A copy of the firmware's template, made new: an existing store is never reused or overwritten.
SharedFd makeVariableStore(const fs::path& at, const HostFacts& facts) {
  const std::string path = at.string();
  const auto cannotCreate = [&](const std::string& reason) {
    return NimbarError(Code::internal, "Nimbar could not create the EFI variable store at " + path + ": " + reason);
  };
  if (!facts.firmware) throw cannotCreate("QEMU's EFI firmware (ovmf) is not installed.");
  const UniqueFd templ(::open(facts.firmware->variablesTemplate.c_str(), O_RDONLY | O_CLOEXEC));
  if (!templ) throw cannotCreate(std::string(std::strerror(errno)) + ".");
  auto clone = io::cloneFileNoThrow(templ.get(), AT_FDCWD, at.c_str());
  if (clone.error == EEXIST)
    throw NimbarError(Code::internal, "Each VM gets a new EFI variable store, but " + path + " already exists.");
  if (clone.error != 0) throw cannotCreate(std::string(std::strerror(clone.error)) + ".");
  clone.file.reset();
  // QEMU writes the variables; the clone was opened for writing only.
  auto file = std::make_shared<UniqueFd>(::open(at.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!file->valid()) {
    const int error = errno;
    ::unlink(at.c_str());
    throw cannotCreate(std::string(std::strerror(error)) + ".");
  }
  return file;
}

StorageDevice diskAttachment(const fs::path& disk, const char* what, bool readOnly, DiskCachingMode caching,
                             DiskSynchronizationMode synchronization) {
  auto file = std::make_shared<UniqueFd>(
      ::open(disk.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  int error = file->valid() ? 0 : errno;
  if (error == 0 && ::fstat(file->get(), &st) != 0) error = errno;
  if (error == 0 && !S_ISREG(st.st_mode)) error = EINVAL;
  if (error != 0)
    throw NimbarError(Code::internal, std::string("Nimbar could not attach the ") + what + " " + disk.string() + ": " +
                                          std::strerror(error) + ".");
  return VirtioBlockDevice{DiskImageAttachment{disk, std::move(file), readOnly, caching, synchronization}};
}

VMConfiguration assemble(const LinuxVMRequest& r, const EFIVariableStore& store,
                         const ConfigInspection::Expectation& expectation, const HostLimits& limits) {
  VMConfiguration c;
  const auto id = ULIDGenerator::secureRandom(16);
  GenericPlatform platform;
  platform.machineIdentifier.assign(id.begin(), id.end());
  c.platform = std::move(platform);
  c.bootLoader = EFIBootLoader{store};
  c.cpuCount = LinuxConfig::clampedCPUCount(r.cpuCount, limits);
  c.memorySize = LinuxConfig::clampedMemorySize(r.memorySize, limits);
  c.memoryBalloonDevices.push_back(VirtioMemoryBalloon{});
  c.storageDevices.push_back(
      diskAttachment(r.rootDisk, "root disk", false, DiskCachingMode::cached, DiskSynchronizationMode::fsync));
  if (r.role == LinuxVMRole::baseBuild)
    c.storageDevices.push_back(
        diskAttachment(*r.seedDisk, "seed disk", true, DiskCachingMode::automatic, DiskSynchronizationMode::full));
  if (expectation.wantsWorkspaceShare())
    c.directorySharingDevices.push_back(
        VirtioFileSystemDevice{std::string(ConfigInspection::shareTag), SingleDirectoryShare{*r.sharedFolder, false}});
  if (expectation.wantsRosettaShare())
    throw NimbarError(Code::invalidState, "Nimbar could not use Rosetta on this computer: Linux has no Rosetta directory share.");
  c.networkDevices.push_back(VirtioNetworkDevice{FileHandleNetworkAttachment{r.network},
                                                 r.macAddress.value_or(MacAddress::randomLocallyAdministered())});
  c.socketDevices.push_back(GuestLinkPort{});
  c.entropyDevices.push_back(VirtioEntropyDevice{});
  c.serialPorts.push_back(VirtioConsolePort{FileHandleSerialAttachment{r.consoleOutput, r.consoleInput}});
  return c;
}

bool isOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

[[noreturn]] void invalid(const std::string& reason) { throw NimbarError(Code::internal, reason); }

}  // namespace

LinuxConfig::LinuxConfig(HostFacts facts, RosettaCheck rosettaAvailability, Validator validator)
    : facts_(std::move(facts)),
      rosettaAvailability_(rosettaAvailability ? std::move(rosettaAvailability)
                                               : RosettaCheck([] { return RosettaAvailability::notSupported; })),
      validator_(validator ? std::move(validator) : Validator(&LinuxConfig::validateOnHost)) {}

std::int64_t LinuxConfig::clampedCPUCount(std::int64_t count, const HostLimits& limits) {
  return std::min(std::max(count, limits.minimumCPUCount), limits.maximumCPUCount);
}

std::uint64_t LinuxConfig::clampedMemorySize(std::uint64_t bytes, const HostLimits& limits) {
  return std::min(std::max(bytes / kMiB * kMiB, limits.minimumMemorySize), limits.maximumMemorySize);
}

LinuxVMConfiguration LinuxConfig::make(const LinuxVMRequest& r) const {
  refuseShare(r);
  checkSeed(r);
  const ConfigInspection::Expectation expectation{r.role, r.rosetta, r.sharedFolder};
  if (expectation.wantsRosettaShare()) checkRosettaInstalled(rosettaAvailability_());
  EFIVariableStore store{r.efiVariableStore, makeVariableStore(r.efiVariableStore, facts_)};
  try {
    LinuxVMConfiguration out;
    out.configuration = assemble(r, store, expectation, facts_.limits);
    out.expectation = expectation;
    out.machineIdentifier = std::get<GenericPlatform>(out.configuration.platform).machineIdentifier;
    out.macAddress = std::get<VirtioNetworkDevice>(out.configuration.networkDevices.front()).macAddress.string();
    out.efiVariableStore = r.efiVariableStore;
    out.summary = ConfigInspection::summary(out.configuration);
    ConfigInspection::check(out.configuration, expectation, facts_.limits);
    try {
      validator_(out.configuration, facts_);
    } catch (const NimbarError& e) {
      throw NimbarError(Code::internal, "The VM configuration is not valid: " + e.message());
    } catch (const std::exception& e) {
      throw NimbarError(Code::internal, std::string("The VM configuration is not valid: ") + e.what());
    }
    return out;
  } catch (...) {
    store.file.reset();
    ::unlink(r.efiVariableStore.c_str());  // the store this call made; the first error is the one to report
    throw;
  }
}

void LinuxConfig::validateOnHost(const VMConfiguration& c, const HostFacts& facts) {
  if (::access(facts.qemuBinary.c_str(), X_OK) != 0)
    invalid("QEMU (" + facts.qemuBinary.string() + ") is not installed.");
  if (c.bootLoader && std::holds_alternative<EFIBootLoader>(*c.bootLoader) &&
      (!facts.firmware || ::access(facts.firmware->code.c_str(), R_OK) != 0))
    invalid("QEMU's EFI firmware (ovmf) is not installed.");
  if (facts.accelerator == Accelerator::kvm && ::access("/dev/kvm", R_OK | W_OK) != 0)
    invalid("KVM was chosen, but /dev/kvm cannot be used.");
  if (c.cpuCount < facts.limits.minimumCPUCount || c.cpuCount > facts.limits.maximumCPUCount)
    invalid(std::to_string(c.cpuCount) + " CPUs is more than this computer has.");
  if (c.memorySize < facts.limits.minimumMemorySize || c.memorySize > facts.limits.maximumMemorySize)
    invalid(std::to_string(c.memorySize) + " bytes of memory is more than this computer has.");
  for (const auto& device : c.networkDevices)
    if (const auto* net = std::get_if<VirtioNetworkDevice>(&device); net != nullptr && net->attachment)
      if (const auto* handle = std::get_if<FileHandleNetworkAttachment>(&*net->attachment); handle && !isOpen(handle->fd))
        invalid("the network descriptor is not open.");
  for (const auto& port : c.serialPorts)
    if (const auto* console = std::get_if<VirtioConsolePort>(&port); console != nullptr && console->attachment)
      if (const auto* handle = std::get_if<FileHandleSerialAttachment>(&*console->attachment)) {
        if (!isOpen(handle->output)) invalid("the console descriptor is not open.");
        if (handle->input && !isOpen(*handle->input)) invalid("the console input descriptor is not open.");
      }
}

}  // namespace nimbar::daemon

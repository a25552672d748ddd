#include "daemon/nimbard/vm/config_inspection.h"

#include <algorithm>
#include <system_error>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

namespace {

namespace fs = std::filesystem;
using Rule = ConfigViolation::Rule;
using Violations = std::vector<ConfigViolation>;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The QEMU type name of what a variant holds.
std::string typeName(const Platform& p) {
  return std::visit(Overload{[](const GenericPlatform&) -> std::string { return "q35"; },
                             [](const OtherDevice& o) { return o.typeName; }},
                    p);
}
std::string typeName(const BootLoader& b) {
  return std::visit(Overload{[](const EFIBootLoader&) -> std::string { return "pflash"; },
                             [](const DirectKernelBoot&) -> std::string { return "kernel"; },
                             [](const OtherDevice& o) { return o.typeName; }},
                    b);
}
template <class V>
std::string otherName(const V& v) {
  const auto* other = std::get_if<OtherDevice>(&v);
  return other != nullptr ? other->typeName : "unknown";
}

std::string canonicalPath(const fs::path& p) {
  std::error_code ec;
  auto resolved = fs::weakly_canonical(p, ec);
  if (ec) resolved = p;
  return resolved.lexically_normal().string();
}

Violations platformViolations(const VMConfiguration& c) {
  Violations out;
  if (const auto* generic = std::get_if<GenericPlatform>(&c.platform)) {
    if (generic->machineIdentifier.empty()) out.push_back({Rule::platform, "the machine identifier is empty"});
    if (generic->nestedVirtualization) out.push_back({Rule::platform, "nested virtualization is on"});
  } else {
    out.push_back({Rule::platform, "the platform is " + typeName(c.platform) + ", not generic"});
  }
  return out;
}

Violations bootLoaderViolations(const VMConfiguration& c) {
  Violations out;
  if (c.bootLoader) {
    if (const auto* efi = std::get_if<EFIBootLoader>(&*c.bootLoader)) {
      if (!efi->variableStore) out.push_back({Rule::bootLoader, "the EFI boot loader has no variable store"});
      return out;
    }
  }
  out.push_back({Rule::bootLoader, "the boot loader is " + (c.bootLoader ? typeName(*c.bootLoader) : "missing") + ", not EFI"});
  return out;
}

Violations resourceViolations(const VMConfiguration& c, const HostLimits& limits) {
  Violations out;
  if (c.cpuCount < limits.minimumCPUCount || c.cpuCount > limits.maximumCPUCount)
    out.push_back({Rule::resources, std::to_string(c.cpuCount) + " CPUs is outside " +
                                        std::to_string(limits.minimumCPUCount) + "..." +
                                        std::to_string(limits.maximumCPUCount)});
  if (c.memorySize < limits.minimumMemorySize || c.memorySize > limits.maximumMemorySize)
    out.push_back({Rule::resources, std::to_string(c.memorySize) + " bytes of memory is outside " +
                                        std::to_string(limits.minimumMemorySize) + "..." +
                                        std::to_string(limits.maximumMemorySize)});
  return out;
}

Violations storageViolations(const VMConfiguration& c, const ConfigInspection::Expectation& e) {
  Violations out;
  const std::size_t wanted = e.role == LinuxVMRole::baseBuild ? 2 : 1;
  if (c.storageDevices.size() != wanted)
    out.push_back({Rule::storage, std::to_string(c.storageDevices.size()) + " storage devices where the role wants " +
                                      (wanted == 2 ? "a root disk and a seed disk" : "a root disk only")});
  for (std::size_t i = 0; i < c.storageDevices.size(); ++i) {
    const std::string name = i == 0 ? "root disk" : i == 1 ? "seed disk" : "storage device";
    const auto* block = std::get_if<VirtioBlockDevice>(&c.storageDevices[i]);
    if (block == nullptr) {
      out.push_back({Rule::storage, "the " + name + " is " + otherName(c.storageDevices[i]) + ", not virtio"});
      continue;
    }
    const auto* disk = std::get_if<DiskImageAttachment>(&block->attachment);
    if (disk == nullptr) {
      out.push_back({Rule::storage, "the " + name + " uses " + otherName(block->attachment) + ", not a disk image attachment"});
      continue;
    }
    if (i == 0) {
      if (disk->readOnly) out.push_back({Rule::storage, "the root disk is read-only"});
      if (disk->cachingMode != DiskCachingMode::cached)
        out.push_back({Rule::storage, "the root disk caching is " + ConfigInspection::name(disk->cachingMode) + ", not cached"});
      if (disk->synchronizationMode != DiskSynchronizationMode::fsync)
        out.push_back({Rule::storage, "the root disk synchronization is " +
                                          ConfigInspection::name(disk->synchronizationMode) + ", not fsync"});
    } else if (!disk->readOnly) {
      out.push_back({Rule::storage, "the " + name + " is writable"});
    }
  }
  return out;
}

void shareShapeViolations(const DirectorySharingDevice& device, const ConfigInspection::Expectation& e,
                          std::vector<std::string>& seen, Violations& out) {
  const auto* fsDevice = std::get_if<VirtioFileSystemDevice>(&device);
  if (fsDevice == nullptr) {
    out.push_back({Rule::share, "a file system device is " + otherName(device) + ", not virtio"});
    return;
  }
  const std::string& tag = fsDevice->tag;
  if (std::find(seen.begin(), seen.end(), tag) != seen.end())
    out.push_back({Rule::share, "two file system devices have tag " + tag});
  else
    seen.push_back(tag);
  if (tag == ConfigInspection::rosettaTag) {
    if (!e.wantsRosettaShare()) out.push_back({Rule::share, "a rosetta share on a VM that does not get it"});
    if (!fsDevice->share)
      out.push_back({Rule::share, "the rosetta device has no share"});
    else if (!std::holds_alternative<RosettaDirectoryShare>(*fsDevice->share))
      out.push_back({Rule::share, "the rosetta device shares " +
                                      std::visit(Overload{[](const SingleDirectoryShare&) -> std::string { return "9p"; },
                                                          [](const RosettaDirectoryShare&) -> std::string { return "rosetta"; },
                                                          [](const OtherDevice& o) { return o.typeName; }},
                                                 *fsDevice->share) +
                                      ", not Rosetta"});
  } else if (tag == ConfigInspection::shareTag) {
    if (!e.wantsWorkspaceShare() || !e.shareFolder) {
      out.push_back({Rule::share, "a share device on a VM that does not get one"});
      return;
    }
    if (!fsDevice->share) {
      out.push_back({Rule::share, "the share device has no share"});
      return;
    }
    const auto* folder = std::get_if<SingleDirectoryShare>(&*fsDevice->share);
    if (folder == nullptr) {
      const std::string shared = std::holds_alternative<RosettaDirectoryShare>(*fsDevice->share)
                                     ? "rosetta"
                                     : std::get<OtherDevice>(*fsDevice->share).typeName;
      out.push_back({Rule::share, "the share device shares " + shared + ", not one folder"});
      return;
    }
    if (folder->readOnly) out.push_back({Rule::share, "the share device is read-only; it must be read-write"});
    if (canonicalPath(folder->url) != canonicalPath(*e.shareFolder))
      out.push_back({Rule::share, "the share device shares " + folder->url.string() + ", not " + e.shareFolder->string()});
  } else {
    out.push_back({Rule::share, "a file system device has tag " + tag + ", not " + std::string(ConfigInspection::rosettaTag) +
                                    " or " + std::string(ConfigInspection::shareTag)});
  }
}

Violations shareViolations(const VMConfiguration& c, const ConfigInspection::Expectation& e) {
  Violations out;
  const auto count = c.directorySharingDevices.size();
  if (!mayShare(e.role)) {
    if (count > 0)
      out.push_back({Rule::share, "a build VM has " + std::to_string(count) + " file system devices; it has none"});
    return out;
  }
  const std::size_t wanted = (e.wantsRosettaShare() ? 1 : 0) + (e.wantsWorkspaceShare() ? 1 : 0);
  if (count != wanted)
    out.push_back({Rule::share, std::to_string(count) + " file system devices where the VM has " + std::to_string(wanted) +
                                    " (the Rosetta share and the workspace share, as the request names them)"});
  std::vector<std::string> seen;
  for (const auto& device : c.directorySharingDevices) shareShapeViolations(device, e, seen, out);
  return out;
}

Violations networkViolations(const VMConfiguration& c) {
  Violations out;
  if (c.networkDevices.size() != 1)
    out.push_back({Rule::network, std::to_string(c.networkDevices.size()) + " network devices; exactly one belongs"});
  for (const auto& device : c.networkDevices) {
    const auto* net = std::get_if<VirtioNetworkDevice>(&device);
    if (net == nullptr) {
      out.push_back({Rule::network, "a network device is " + otherName(device)});
      continue;
    }
    if (!net->attachment)
      out.push_back({Rule::network, "a network device has no attachment"});
    else if (!std::holds_alternative<FileHandleNetworkAttachment>(*net->attachment))
      out.push_back({Rule::network, "a network device uses " + otherName(*net->attachment) + ", not a file handle"});
    if (!net->macAddress.isLocallyAdministered())
      out.push_back({Rule::macAddress, net->macAddress.string() + " is not locally administered"});
    if (!net->macAddress.isUnicast()) out.push_back({Rule::macAddress, net->macAddress.string() + " is not a unicast address"});
  }
  return out;
}

template <class Wanted, class V>
bool exactlyOne(const std::vector<V>& list) {
  return list.size() == 1 && std::holds_alternative<Wanted>(list.front());
}

Violations requiredDeviceViolations(const VMConfiguration& c) {
  Violations out;
  if (!exactlyOne<VirtioEntropyDevice>(c.entropyDevices))
    out.push_back({Rule::requiredDevice, "the VM needs exactly one virtio entropy device"});
  if (!exactlyOne<VirtioMemoryBalloon>(c.memoryBalloonDevices))
    out.push_back({Rule::requiredDevice, "the VM needs exactly one memory balloon"});
  if (!exactlyOne<GuestLinkPort>(c.socketDevices))
    out.push_back({Rule::requiredDevice, "the VM needs exactly one virtio socket device"});
  if (!exactlyOne<VirtioConsolePort>(c.serialPorts)) {
    out.push_back({Rule::requiredDevice, "the VM needs exactly one virtio console port"});
  } else {
    const auto& port = std::get<VirtioConsolePort>(c.serialPorts.front());
    if (!port.attachment || !std::holds_alternative<FileHandleSerialAttachment>(*port.attachment))
      out.push_back({Rule::requiredDevice,
                     "the console port uses " + (port.attachment ? otherName(*port.attachment) : "nothing") + ", not a file handle"});
  }
  return out;
}

Violations forbiddenDeviceViolations(const VMConfiguration& c) {
  Violations out;
  const std::pair<const std::vector<OtherDevice>*, const char*> lists[] = {
      {&c.graphicsDevices, "graphics devices"}, {&c.keyboards, "keyboards"},
      {&c.pointingDevices, "pointing devices"}, {&c.audioDevices, "audio devices"},
      {&c.usbControllers, "USB controllers"},   {&c.consoleDevices, "console devices"},
      {&c.customVirtioDevices, "custom virtio devices"}};
  for (const auto& [list, words] : lists)
    if (!list->empty()) out.push_back({Rule::forbiddenDevice, std::to_string(list->size()) + " " + words});
  return out;
}

}  // namespace

std::string_view ConfigViolation::rawValue(Rule rule) {
  switch (rule) {
    case Rule::share: return "share";
    case Rule::network: return "network";
    case Rule::macAddress: return "macAddress";
    case Rule::forbiddenDevice: return "forbiddenDevice";
    case Rule::requiredDevice: return "requiredDevice";
    case Rule::storage: return "storage";
    case Rule::platform: return "platform";
    case Rule::bootLoader: return "bootLoader";
    case Rule::resources: return "resources";
  }
  return "share";
}

std::optional<ConfigViolation::Rule> ConfigViolation::ruleNamed(std::string_view raw) {
  for (const auto r : allRules)
    if (rawValue(r) == raw) return r;
  return std::nullopt;
}

std::string ConfigViolation::text() const { return std::string(rawValue(rule)) + ": " + detail; }

std::vector<ConfigViolation> ConfigInspection::violations(const VMConfiguration& c, const Expectation& e,
                                                          const HostLimits& limits) {
  Violations out;
  for (auto&& group : {platformViolations(c), bootLoaderViolations(c), resourceViolations(c, limits),
                       storageViolations(c, e), shareViolations(c, e), networkViolations(c),
                       requiredDeviceViolations(c), forbiddenDeviceViolations(c)})
    out.insert(out.end(), group.begin(), group.end());
  return out;
}

void ConfigInspection::check(const VMConfiguration& c, const Expectation& e, const HostLimits& limits) {
  const auto found = violations(c, e, limits);
  if (found.empty()) return;
  std::string message = "Nimbar refused to start the " + std::string(displayName(e.role)) +
                        " because its configuration breaks the VM rules:";
  for (const auto& v : found) message += "\n- " + v.text();
  throw NimbarError(NimbarError::Code::internal, message);
}

std::string ConfigInspection::summary(const VMConfiguration& c) {
  std::string out;
  const DiskImageAttachment* root = nullptr;
  if (!c.storageDevices.empty())
    if (const auto* block = std::get_if<VirtioBlockDevice>(&c.storageDevices.front()))
      root = std::get_if<DiskImageAttachment>(&block->attachment);
  out = root != nullptr ? "root disk caching=" + name(root->cachingMode) + " synchronization=" + name(root->synchronizationMode)
                        : "root disk missing";
  out += " balloon=" + std::to_string(c.memoryBalloonDevices.size());
  out += " cpus=" + std::to_string(c.cpuCount);
  out += " memory=" + std::to_string(c.memorySize / (std::uint64_t{1} << 20)) + "MiB";
  out += " fileSystemDevices=" + std::to_string(c.directorySharingDevices.size());
  return out;
}

std::string ConfigInspection::name(DiskCachingMode mode) {
  switch (static_cast<int>(mode)) {
    case 0: return "automatic";
    case 1: return "uncached";
    case 2: return "cached";
    default: return "unknown(" + std::to_string(static_cast<int>(mode)) + ")";
  }
}

std::string ConfigInspection::name(DiskSynchronizationMode mode) {
  switch (static_cast<int>(mode)) {
    case 1: return "full";
    case 2: return "fsync";
    case 3: return "none";
    default: return "unknown(" + std::to_string(static_cast<int>(mode)) + ")";
  }
}

}  // namespace nimbar::daemon

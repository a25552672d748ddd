// Our value in place of a virtualization framework's configuration object: what one VM is,
// before it becomes a QEMU command line.
//
// Every list element is a variant whose last case, OtherDevice, names a kind this system never
// builds by its QEMU type name, so each branch of the inspection can be reached by a test. The
// "socket device" is the guest link: one virtio-serial port on its own controller.
//
// Descriptors: disk images and the EFI variable store are opened by LinuxConfig::make and owned
// here (shared between copies); the console and network descriptors are borrowed from the
// request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/nimbard/vm/mac_address.h"
#include "kit/io/unique_fd.h"

namespace nimbar::daemon {

struct OtherDevice {
  std::string typeName;
  bool operator==(const OtherDevice&) const = default;
};

using SharedFd = std::shared_ptr<const UniqueFd>;

struct GenericPlatform {
  std::vector<std::uint8_t> machineIdentifier;  // 16 bytes: QEMU's -uuid
  bool nestedVirtualization = false;
};
using Platform = std::variant<GenericPlatform, OtherDevice>;

struct EFIVariableStore {
  std::filesystem::path path;
  SharedFd file;  // open for reading and writing
};
struct EFIBootLoader {
  std::optional<EFIVariableStore> variableStore;
};
// For tests only: QEMU's own BIOS loads a kernel directly, much faster than the EFI firmware
// under TCG. make never builds it and the inspection refuses it.
struct DirectKernelBoot {
  std::filesystem::path kernel;
  std::optional<std::filesystem::path> initrd;
  std::string cmdline;
};
using BootLoader = std::variant<EFIBootLoader, DirectKernelBoot, OtherDevice>;

// Raw values as the system names them; other values may appear and are shown as unknown(N).
enum class DiskCachingMode : int { automatic = 0, uncached = 1, cached = 2 };
enum class DiskSynchronizationMode : int { full = 1, fsync = 2, none = 3 };

struct DiskImageAttachment {
  std::filesystem::path url;
  SharedFd file;
  bool readOnly = false;
  DiskCachingMode cachingMode = DiskCachingMode::automatic;
  DiskSynchronizationMode synchronizationMode = DiskSynchronizationMode::full;
};
using StorageAttachment = std::variant<DiskImageAttachment, OtherDevice>;
struct VirtioBlockDevice {
  StorageAttachment attachment;
};
using StorageDevice = std::variant<VirtioBlockDevice, OtherDevice>;

struct SingleDirectoryShare {
  std::filesystem::path url;
  bool readOnly = false;
};
struct RosettaDirectoryShare {};
using DirectoryShare = std::variant<SingleDirectoryShare, RosettaDirectoryShare, OtherDevice>;
struct VirtioFileSystemDevice {
  std::string tag;
  std::optional<DirectoryShare> share;
};
using DirectorySharingDevice = std::variant<VirtioFileSystemDevice, OtherDevice>;

struct FileHandleNetworkAttachment {
  int fd = -1;  // borrowed: one Ethernet frame per datagram
};
using NetworkAttachment = std::variant<FileHandleNetworkAttachment, OtherDevice>;
struct VirtioNetworkDevice {
  std::optional<NetworkAttachment> attachment;
  MacAddress macAddress;
};
using NetworkDevice = std::variant<VirtioNetworkDevice, OtherDevice>;

// The guest link: virtserialport "org.nimbar.guestlink" on its own virtio-serial-pci. Its host
// end is the driver's, handed over with the command line.
struct GuestLinkPort {};
using SocketDevice = std::variant<GuestLinkPort, OtherDevice>;

struct VirtioEntropyDevice {};
using EntropyDevice = std::variant<VirtioEntropyDevice, OtherDevice>;

struct VirtioMemoryBalloon {};
using MemoryBalloonDevice = std::variant<VirtioMemoryBalloon, OtherDevice>;

struct FileHandleSerialAttachment {
  int output = -1;                 // borrowed socket; QEMU reads console input from it too
  std::optional<int> input;        // borrowed; none: the console is output-only
};
using SerialAttachment = std::variant<FileHandleSerialAttachment, OtherDevice>;
struct VirtioConsolePort {
  std::optional<SerialAttachment> attachment;
};
using SerialPort = std::variant<VirtioConsolePort, OtherDevice>;

struct VMConfiguration {
  Platform platform = GenericPlatform{};
  std::optional<BootLoader> bootLoader;
  std::int64_t cpuCount = 1;
  std::uint64_t memorySize = 0;  // bytes
  std::vector<MemoryBalloonDevice> memoryBalloonDevices;
  std::vector<StorageDevice> storageDevices;
  std::vector<DirectorySharingDevice> directorySharingDevices;
  std::vector<NetworkDevice> networkDevices;
  std::vector<SocketDevice> socketDevices;
  std::vector<EntropyDevice> entropyDevices;
  std::vector<SerialPort> serialPorts;
  // Kinds a VM must never have; any element is a violation.
  std::vector<OtherDevice> graphicsDevices;
  std::vector<OtherDevice> keyboards;
  std::vector<OtherDevice> pointingDevices;
  std::vector<OtherDevice> audioDevices;
  std::vector<OtherDevice> usbControllers;
  std::vector<OtherDevice> consoleDevices;
  std::vector<OtherDevice> customVirtioDevices;
};

}  // namespace nimbar::daemon

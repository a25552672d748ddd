// The one pure function from a VM configuration and the host's facts to QEMU's arguments and
// the table of descriptors the spawner hands to QEMU.
//
// QEMU gets no default device and no user configuration, starts paused (-S) under its seccomp
// sandbox, and reaches every outside thing through a handed descriptor: disks and the EFI
// variable store through -add-fd and /dev/fdset/N, the network as a datagram socket, console,
// guest link and QMP as connected sockets.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/nimbard/vm/host_facts.h"
#include "daemon/nimbard/vm/vm_configuration.h"

namespace nimbar::daemon {

// The driver's own ends, made when it launches QEMU.
struct QemuChannels {
  int qmp = -1;        // a connected stream socket: QMP
  int guestLink = -1;  // a connected stream socket: the guest link's host end
  // Under virtiofs: one connected vhost-user socket of a virtiofsd per directory sharing device.
  std::vector<int> virtiofsSockets;
};

// One descriptor the spawner puts at `childFd` in QEMU.
struct HandedFd {
  int parentFd = -1;
  int childFd = -1;
  std::string what;
  bool operator==(const HandedFd&) const = default;
};

struct QemuLaunch {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // without the program name
  std::vector<HandedFd> descriptors;   // child numbers from 3 up, in the order the arguments use them
};

// Throws NimbarError (internal) for a configuration QEMU cannot be given (an OtherDevice, a
// missing attachment, nested virtualization, a machine identifier that is not 16 bytes): the
// inspection refuses all of them first.
QemuLaunch qemuLaunch(const VMConfiguration& configuration, const HostFacts& facts, const QemuChannels& channels);

// A value for QEMU's option syntax: each "," doubled, so a path cannot add options.
std::string qemuOptionValue(std::string_view value);

inline constexpr std::string_view guestLinkPortName = "org.nimbar.guestlink";
// The port's device id: QEMU reports VSERPORT_CHANGE with it.
inline constexpr std::string_view guestLinkPortID = "guestlink";

}  // namespace nimbar::daemon

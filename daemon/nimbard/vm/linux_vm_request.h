// The plain description of one VM that the VM manager fills in and LinuxConfig::make turns into
// a configuration. It checks nothing itself.
//
// The request borrows its descriptors: the console's belong to the console capture, the
// network's to the socket pair, and both outlive the request and the configuration made from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "daemon/nimbard/vm/linux_vm_role.h"
#include "daemon/nimbard/vm/mac_address.h"

namespace nimbar::daemon {

struct LinuxVMRequest {
  LinuxVMRole role = LinuxVMRole::run;
  std::int64_t cpuCount = 0;                          // brought within the host's bounds by make
  std::uint64_t memorySize = 0;                       // bytes; whole MiB within the host's bounds by make
  std::filesystem::path rootDisk;                     // the VM's own raw disk, attached read-write
  std::filesystem::path efiVariableStore;             // where the new store goes; nothing may be there yet
  std::optional<std::filesystem::path> seedDisk;      // a base image build's seed disk, read-only
  bool rosetta = false;                               // the image asks for Rosetta
  std::optional<std::filesystem::path> sharedFolder;  // shared read-write with the guest
  int consoleOutput = -1;                             // the console capture's socket (borrowed)
  std::optional<int> consoleInput;                    // none from the VM manager: the console is output-only
  int network = -1;                                   // the VM's end of the datagram socket pair (borrowed)
  std::optional<MacAddress> macAddress;               // random and locally administered when absent
};

}  // namespace nimbar::daemon

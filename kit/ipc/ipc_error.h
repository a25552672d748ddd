// Failures of the daemon transport. Each has a kind, so callers can tell a peer that broke the
// protocol from one that is simply gone, and a text that starts with "ipc: ".
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace nimbar::ipc {

enum class IpcFault : std::uint8_t {
  protocol,       // a malformed frame, a wrong descriptor count, an oversized frame
  unreachable,    // no socket at the path, or the peer did not accept the connection
  peerRefused,    // the peer failed our peer check
  unsafeFolder,   // the socket folder is not ours alone
  badName,        // a service name that cannot become a socket path
  closed,         // the channel has ended
  system,         // any other failed system call
};

std::string_view ipcFaultText(IpcFault fault);

class IpcError : public std::exception {
 public:
  IpcError(IpcFault fault, std::string detail);

  IpcFault fault() const noexcept { return fault_; }
  const std::string& detail() const noexcept { return detail_; }
  // "ipc: <fault text>: <detail>"
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  IpcFault fault_;
  std::string detail_;
  std::string what_;
};

// An IpcError of kind `system` naming the call and errno's text.
[[noreturn]] void throwSystem(std::string_view call, int err);

}  // namespace nimbar::ipc

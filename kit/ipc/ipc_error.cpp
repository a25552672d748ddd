#include "kit/ipc/ipc_error.h"

#include <cstring>

namespace nimbar::ipc {

std::string_view ipcFaultText(IpcFault fault) {
  switch (fault) {
    case IpcFault::protocol: return "protocol error";
    case IpcFault::unreachable: return "peer unreachable";
    case IpcFault::peerRefused: return "peer refused";
    case IpcFault::unsafeFolder: return "unsafe socket folder";
    case IpcFault::badName: return "bad service name";
    case IpcFault::closed: return "channel closed";
    case IpcFault::system: return "system call failed";
  }
  return "unknown fault";
}

IpcError::IpcError(IpcFault fault, std::string detail)
    : fault_(fault), detail_(std::move(detail)) {
  what_ = "ipc: ";
  what_ += ipcFaultText(fault_);
  if (!detail_.empty()) {
    what_ += ": ";
    what_ += detail_;
  }
}

void throwSystem(std::string_view call, int err) {
  char buf[128];
  // GNU strerror_r returns the text, which may not be in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  throw IpcError(IpcFault::system, std::string(call) + ": " + text);
}

}  // namespace nimbar::ipc

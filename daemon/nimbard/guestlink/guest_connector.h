// The seam between a VM's driver and its guest link: the driver holds the daemon's end of the
// guest-link port (a stream socket QEMU carries to the guest's "org.nimbar.guestlink" port) and
// hands it to the link's multiplexer, which opens connections to the guest agent's ports over it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "kit/io/unique_fd.h"

namespace nimbar::daemon {

// Opens connections to the guest agent: each an ordinary connected stream socket. Throws
// NimbarError when the guest does not answer on the port.
class GuestConnector {
 public:
  virtual ~GuestConnector() = default;
  virtual asio::awaitable<UniqueFd> connect(std::uint32_t port) = 0;
};

// A connector over one VM's guest-link port, which also hears when the guest side of the port
// opens or closes (QEMU's VSERPORT_CHANGE): a guest agent that restarts resets every stream.
class GuestLinkConnector : public GuestConnector {
 public:
  virtual void guestPortChanged(bool open) = 0;
};

// Turns the daemon's end of a VM's guest-link port into its connector.
using MakeGuestConnector = std::function<std::shared_ptr<GuestLinkConnector>(UniqueFd hostEnd)>;

}  // namespace nimbar::daemon

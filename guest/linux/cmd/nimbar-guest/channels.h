// The guest's channel listeners: only the six channel ports may be opened, and only the host may
// be served. The listeners come from the guest link (the VM's virtio-serial port, whose host end
// only the daemon holds) or, in a test instance, from Unix sockets.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "guest/linux/internal/link/conn.h"
#include "guest/linux/internal/link/listener.h"
#include "guest/linux/internal/result/error.h"

namespace nimbar::guest::cmd {

// Control, terminal, events, bulk, shell, forward: the order the listeners are opened in.
inline constexpr std::array<std::uint32_t, 6> ChannelPorts{1020, 1021, 1022, 1023, 1019, 1018};
inline constexpr std::uint32_t FirstChannelPort = 1018;
inline constexpr std::uint32_t LastChannelPort = 1023;

bool isChannelPort(std::uint32_t port) noexcept;

using Bind = std::function<result::Result<std::unique_ptr<link::Listener>>(std::uint32_t)>;

// Passes a channel port to `bind`; any other port is refused without binding:
// "vsock: port %d is not a guest channel port (1018 to 1023)".
Bind Listener(Bind bind);

// The host: every stream of the guest link; on the Unix back end of a test instance, a peer of
// this program's own user (SO_PEERCRED).
bool IsHost(const link::Conn& conn);

}  // namespace nimbar::guest::cmd

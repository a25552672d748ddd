#include "guest/linux/cmd/nimbar-guest/channels.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace nimbar::guest::cmd {

bool isChannelPort(std::uint32_t port) noexcept { return port >= FirstChannelPort && port <= LastChannelPort; }

Bind Listener(Bind bind) {
  return [bind = std::move(bind)](std::uint32_t port) -> result::Result<std::unique_ptr<link::Listener>> {
    if (!isChannelPort(port))
      return result::Error("vsock: port " + std::to_string(port) + " is not a guest channel port (" +
                           std::to_string(FirstChannelPort) + " to " + std::to_string(LastChannelPort) + ")");
    return bind(port);
  };
}

bool IsHost(const link::Conn& conn) {
  if (link::isHost(conn.peer())) return true;
  if (conn.peer().kind != link::PeerAddress::Kind::unix) return false;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::getuid();
}

}  // namespace nimbar::guest::cmd

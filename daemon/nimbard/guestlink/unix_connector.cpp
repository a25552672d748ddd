#include "daemon/nimbard/guestlink/unix_connector.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "daemon/nimbard/guestlink/connect_race.h"
#include "daemon/nimbard/guestlink/file_descriptor_connection.h"

namespace nimbar::guestlink {

UnixConnector::UnixConnector(asio::any_io_executor executor, std::filesystem::path dir)
    : executor_(std::move(executor)), dir_(std::move(dir)) {}

std::filesystem::path UnixConnector::socketPath(std::uint32_t port) const {
  return dir_ / (std::to_string(port) + ".sock");
}

asio::awaitable<std::shared_ptr<HalfClosableConnection>> UnixConnector::connect(GuestPort port) {
  co_return co_await connectPort(static_cast<std::uint32_t>(port));
}

asio::awaitable<std::shared_ptr<HalfClosableConnection>> UnixConnector::connectPort(std::uint32_t port) {
  const auto guestPort = static_cast<GuestPort>(port);
  const std::string path = socketPath(port).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
    throw notListening(guestPort, "the socket path " + path + " is too long for a Unix socket");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw FileDescriptorConnection::failure("Writing to", errno);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    // A full backlog (EAGAIN) counts as not listening yet: the channel loop tries again.
    throw notListening(guestPort, std::strerror(errno));
  }
  co_return FileDescriptorConnection::adopting(executor_, std::move(fd));
}

}  // namespace nimbar::guestlink

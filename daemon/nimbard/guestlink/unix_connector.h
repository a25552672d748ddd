// A GuestConnector over Unix sockets: port N is `<dir>/<N>.sock`, where the guest agent's
// Unix-socket back end listens. Lets tests run the real guest agent on the host.
#pragma once

#include <asio/any_io_executor.hpp>

#include <filesystem>

#include "daemon/nimbard/guestlink/guest_connection.h"

namespace nimbar::guestlink {

class UnixConnector final : public GuestConnector {
 public:
  UnixConnector(asio::any_io_executor executor, std::filesystem::path dir);

  asio::awaitable<std::shared_ptr<HalfClosableConnection>> connect(GuestPort port) override;
  asio::awaitable<std::shared_ptr<HalfClosableConnection>> connectPort(std::uint32_t port);
  std::filesystem::path socketPath(std::uint32_t port) const;

 private:
  asio::any_io_executor executor_;
  std::filesystem::path dir_;
};

}  // namespace nimbar::guestlink

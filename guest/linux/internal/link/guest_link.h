// The guest end of the guest link: the stream multiplexer on the VM's one virtio-serial port
// (`/dev/virtio-ports/org.nimbar.guestlink`), whose host end only the daemon holds.
//
// One engine thread owns the port's descriptor, the protocol state (kit/guestlink's Endpoint)
// and the guest's end of every stream. Each stream the host opens on a port with a listener
// reaches the channel code as a Conn: one end of a socketpair whose other end the engine serves.
// The engine never waits on a stream: what the host sends is buffered within the stream's
// window, what the local side writes is read only within the host's credit, and the port's
// writer sends control frames (hello, accept, refuse, credit) before data, taking each stream's
// data in turn. A stalled shell therefore never holds up the control channel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "guest/linux/internal/link/listener.h"
#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/task/context.h"
#include "kit/guestlink/endpoint.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::link {

// The port's well-known name and where it appears without udev.
inline constexpr std::string_view kGuestLinkPortName = "org.nimbar.guestlink";
inline constexpr std::string_view kGuestLinkDevice = "/dev/virtio-ports/org.nimbar.guestlink";
// The device of the port: kGuestLinkDevice when it exists, else the "vportNpM" whose
// /sys/class/virtio-ports/*/name is the port's name (below `sysRoot`).
result::Result<std::string> findGuestLinkDevice(const std::string& devRoot = "/dev", const std::string& sysRoot = "/sys");

class GuestLink final : public Binder {
 public:
  struct Options {
    guestlink::NonceSource nonces = guestlink::randomNonce;
    guestlink::Limits limits{};
    std::size_t backlog = guestlink::kGuestBacklog;
    // A link fault is reported here once per fault (the session restarts by itself).
    std::function<void(const std::string&)> log = [](const std::string&) {};
  };

  // Serves the link on `port` (the virtio port, or a socketpair end in tests), which it owns.
  static result::Result<std::unique_ptr<GuestLink>> start(UniqueFd port, Options options);
  static result::Result<std::unique_ptr<GuestLink>> start(UniqueFd port) { return start(std::move(port), Options{}); }
  ~GuestLink() override;

  result::Result<std::unique_ptr<Listener>> listen(std::uint32_t port) override;

  // Ends the engine: every stream's local socket is shut down and the port is let go.
  void stop();
  // Waits until the engine ends by itself (the port closed or failed) or is stopped; gives why.
  result::Status wait();

  // For tests: the number of streams the engine serves, and of connections waiting in backlogs.
  std::size_t streams() const;
  std::size_t waiting() const;

  class Engine;

 private:
  explicit GuestLink(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> engine_;
};

}  // namespace nimbar::guest::link

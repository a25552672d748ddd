// The host end of the guest link: the GuestConnector over the daemon's end of the VM's guest-link
// socketpair (the virtio-serial port "org.nimbar.guestlink"), which the VM driver hands over. It
// stands in for a virtual-socket device: each stream of kit/guestlink's multiplexer reaches the
// channel code as an ordinary connected socket, so an empty read is end of stream and
// shutdown(SHUT_WR) is the half-close, as with any other GuestConnection.
//
// One pump thread serves the link and every stream socket, all non-blocking, so it never waits on
// a stream: a stream's bytes are bounded by the protocol's credit window, and the link writer takes
// streams in turn with control frames first, so a stalled shell never holds up heartbeats.
//
// Until the guest's hello names this end's session, and after a reset, connect() is refused at
// once rather than waiting out the 30-second limit during a boot.
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "daemon/nimbard/guestlink/connect_race.h"
#include "daemon/nimbard/guestlink/guest_connection.h"
#include "daemon/nimbard/guestlink/guest_connector.h"
#include "kit/guestlink/session.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guestlink {

class GuestLinkConnector final : public GuestConnector, public daemon::GuestLinkConnector {
 public:
  struct Counters {
    std::uint64_t linkFaults = 0;  // frame faults the decoder found; the session restarted each time
    std::uint64_t resets = 0;      // every stream ended: a new guest session, a fault or resetLink()
    std::uint64_t openStreams = 0;
    std::uint64_t linkBytesRead = 0;  // everything the guest sent that the pump has taken
  };

  // Connections are made on `executor`; `link` becomes non-blocking. The hello goes out at once.
  // `connectLimit` is the time limit of one connect (tests shorten it).
  GuestLinkConnector(asio::any_io_executor executor, UniqueFd link, NonceSource nonces = randomNonce,
                     Duration connectLimit = kConnectLimit);
  ~GuestLinkConnector() override;
  GuestLinkConnector(const GuestLinkConnector&) = delete;
  GuestLinkConnector& operator=(const GuestLinkConnector&) = delete;

  // Sends open and races the guest's answer against 30 seconds.
  asio::awaitable<std::shared_ptr<HalfClosableConnection>> connect(GuestPort port) override;
  // The same for any port number (tests, forwarded ports).
  asio::awaitable<std::shared_ptr<HalfClosableConnection>> connectPort(std::uint32_t port);
  // The VM driver's seam: the stream as a plain connected socket.
  asio::awaitable<UniqueFd> connect(std::uint32_t port) override;
  // QEMU's VSERPORT_CHANGE: the guest side closing the port resets the link.
  void guestPortChanged(bool open) override;

  // The guest end went away (QMP VSERPORT_CHANGE with open=false): every stream ends, a fresh
  // session says hello, and opens are refused until the guest's hello names it.
  void resetLink();

  // A guest hello named this end's current session: streams may be opened.
  bool live() const noexcept;
  Counters counters() const;

 private:
  class Pump;
  asio::any_io_executor executor_;
  std::unique_ptr<Pump> pump_;
  Duration connectLimit_;
};

// The driver's default: each VM's guest-link port gets this host end, its connections made on
// `executor`.
daemon::MakeGuestConnector makeGuestLinkConnector(asio::any_io_executor executor);

// The words for a refuse reason byte, as they end the refusal message.
std::string_view refuseWords(RefuseReason reason) noexcept;

}  // namespace nimbar::guestlink

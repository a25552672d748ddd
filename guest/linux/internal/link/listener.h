// The seam between the guest's channel code and where its connections come from: a Binder opens
// a Listener on a channel port, and a Listener hands over one Conn per host connection. Two back
// ends: the guest link (GuestLink, the VM's one virtio-serial port) and Unix sockets
// (UnixBinder, for tests that run the guest agent on the host).
#pragma once

#include <cstdint>
#include <memory>

#include "guest/linux/internal/link/conn.h"
#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/task/context.h"

namespace nimbar::guest::link {

// accept() on a listener that was closed: "listener closed".
const result::Error& ErrListenerClosed();

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; the connection's waits run under a child of `context`.
  // ErrListenerClosed once closed, the context's error once it fired.
  virtual result::Result<std::unique_ptr<Conn>> accept(const task::Context& context) = 0;
  // Stops accepting and wakes a waiting accept; connections not yet accepted are dropped.
  virtual void close() = 0;
  virtual std::uint32_t port() const noexcept = 0;
};

class Binder {
 public:
  virtual ~Binder() = default;
  virtual result::Result<std::unique_ptr<Listener>> listen(std::uint32_t port) = 0;
};

// Unix sockets "<dir>/<port>.sock"; a socket file left by an earlier listener is replaced.
class UnixBinder final : public Binder {
 public:
  explicit UnixBinder(std::string dir) : dir_(std::move(dir)) {}
  result::Result<std::unique_ptr<Listener>> listen(std::uint32_t port) override;
  std::string path(std::uint32_t port) const;

 private:
  std::string dir_;
};

// Connects to a UnixBinder's listener (tests).
result::Result<std::unique_ptr<Conn>> dialUnix(const std::string& path);

}  // namespace nimbar::guest::link

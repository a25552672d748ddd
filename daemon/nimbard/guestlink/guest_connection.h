// The byte-stream seams of the guest link, also used by the terminal, shell and port relays for
// their clients' descriptors. Declared here for the VM driver, whose connector hands them out.
//
// - An empty read means end of stream (the peer shut its sending side, or close() was called
//   here), never an error.
// - A write returns once every byte is handed to the system; writes of one connection never
//   interleave.
// - close() is immediate, may be called any number of times from any thread; only the first call
//   has an effect.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "kit/guest/guest_port.h"

namespace nimbar::guestlink {

class GuestConnection {
 public:
  virtual ~GuestConnection() = default;
  // At most `maxLength` bytes, what one system read returns; empty at end of stream or for a
  // `maxLength` below 1. Throws NimbarError on a failed read.
  virtual asio::awaitable<std::string> read(std::int64_t maxLength) = 0;
  virtual asio::awaitable<void> write(std::string bytes) = 0;
  virtual void close() noexcept = 0;
};

class HalfClosableConnection : public GuestConnection {
 public:
  // Shuts the sending direction after every write already asked for; reads go on.
  virtual asio::awaitable<void> closeWrite() = 0;
};

class GuestConnector {
 public:
  virtual ~GuestConnector() = default;
  // One attempt: a new connection to the guest agent's port, or NimbarError.
  virtual asio::awaitable<std::shared_ptr<HalfClosableConnection>> connect(GuestPort port) = 0;
};

}  // namespace nimbar::guestlink

// The events outbox: every event gets the next sequence number and is held as a finished frame
// until the host acknowledges it; a newly attached host connection first receives every held
// event in order; above the byte budget the oldest events are dropped and counted.
//
// A host that stops reading must not stall the senders (step output, and through it the step and
// the power-off behind it): every write to the host, a send's as well as an attach's replay, has
// a deadline (kWriteTimeout). Running out is a write failure: the connection is closed, as a frame
// cut short leaves its stream unusable, the outbox is detached and the event stays held for the
// next attach.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "guest/linux/internal/link/conn.h"
#include "guest/linux/internal/result/error.h"
#include "kit/guest/guest_event_message.h"

namespace nimbar::guest::proto {

inline constexpr std::size_t OutboxLimit = 8388608;
inline constexpr std::chrono::seconds kWriteTimeout{10};

// "proto: the events outbox already has a host connection"
const result::Error& ErrAttached();

class Outbox {
 public:
  explicit Outbox(std::size_t limit = OutboxLimit, std::chrono::steady_clock::duration writeTimeout = kWriteTimeout)
      : limit_(limit), writeTimeout_(writeTimeout) {}

  // Numbers, holds and writes the event. Gives its sequence, or the refusal of its checks (the
  // number is not used up), or the sequence with the connection's write failure.
  struct Sent {
    std::int64_t sequence = 0;
    std::optional<result::Error> error;
  };
  Sent send(GuestEventMessage event);

  // Replays the held events to `conn` and attaches it; gives the detach operation of this
  // attachment, ErrAttached while another is attached, or the replay's write failure.
  result::Result<std::function<void()>> attach(std::shared_ptr<link::Conn> conn);

  // Releases every held event up to `sequence`; refuses a sequence not yet given.
  result::Status acknowledge(std::int64_t sequence);
  // Reads acknowledgements from `conn` until it ends; the first failure, or none at a clean end.
  result::Status readAcks(link::Reader& conn);

  bool attached() const;
  std::uint64_t dropped() const;
  std::int64_t lastSequence() const;
  std::size_t pending() const;
  std::size_t pendingBytes() const;

 private:
  struct Held {
    std::int64_t sequence;
    std::string frame;
  };
  void detach(std::uint64_t generation);

  // Held for a whole send or attach, so frames reach the host in order and never twice. Taken
  // before mu_, never after it.
  std::mutex writeMu_;
  mutable std::mutex mu_;
  const std::size_t limit_;
  const std::chrono::steady_clock::duration writeTimeout_;
  std::int64_t next_ = 1;                 // guarded by mu_
  std::int64_t acked_ = 0;                // guarded by mu_
  std::deque<Held> queue_;                // guarded by mu_
  std::size_t bytes_ = 0;                 // guarded by mu_
  std::uint64_t dropped_ = 0;             // guarded by mu_
  std::shared_ptr<link::Conn> conn_;      // guarded by mu_
  std::uint64_t gen_ = 0;                 // guarded by mu_
};

}  // namespace nimbar::guest::proto

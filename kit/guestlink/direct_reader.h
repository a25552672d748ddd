// Reads link bytes into an Endpoint so that every data payload is received straight into a buffer
// of its own and handed on without a copy: the decoder copies a payload into its frame, this reader
// does not. It reads a frame's 9-byte header first and, for a data frame, then its payload into a
// string of exactly that size; the payload moves through the session into StreamData unchanged.
// Everything else (control frames, faults, the resynchronisation scan) goes through the decoder
// as before, so what the endpoint does is the same as Endpoint::receive over the same bytes.
//
// The I/O stays the caller's: it passes a function with recv's contract.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "kit/guestlink/endpoint.h"

namespace nimbar::guestlink {

class DirectReader {
 public:
  // Like recv(2) on the link: bytes read (> 0), 0 at end of file, -1 with errno set (EAGAIN when
  // nothing waits). With `peek`, the bytes stay queued (MSG_PEEK).
  using Recv = std::function<ssize_t(char* buffer, std::size_t size, bool peek)>;

  // `self` is the endpoint's side: the reader checks frames as coming from its peer.
  explicit DirectReader(Side self) : sender_(peerOf(self)) {}

  // Reads what the link has, up to about `budget` bytes, into `endpoint`. Returns the bytes taken
  // (> 0), 0 at end of file, or -1 with errno as recv left it (EAGAIN once nothing waits).
  ssize_t read(Endpoint& endpoint, const Recv& recv, Step& out, std::size_t budget = 1 << 20);

 private:
  bool synced(const Endpoint& endpoint) const noexcept;
  ssize_t feedScanning(Endpoint& endpoint, const Recv& recv, Step& out);

  Side sender_;
  char head_[kHeaderBytes] = {};
  std::size_t headHave_ = 0;
  std::string payload_;
  std::size_t payloadHave_ = 0;
  bool inPayload_ = false;
  std::uint32_t streamId_ = 0;
  std::string scratch_;
};

}  // namespace nimbar::guestlink

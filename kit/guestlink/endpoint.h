// One end of the guest link's protocol: the decoder and the session together, bytes in.
#pragma once

#include <string_view>

#include "kit/guestlink/decoder.h"
#include "kit/guestlink/session.h"

namespace nimbar::guestlink {

// Feeds received link bytes through the decoder into the session. A frame fault becomes one
// LinkFault event and a restart of the session; the decoder then scans for the next hello.
class Endpoint {
 public:
  explicit Endpoint(Side self, NonceSource nonces = randomNonce, Limits limits = {})
      : decoder_(self), session_(self, std::move(nonces), limits) {}

  // This side's start: its hello goes out, and the input is scanned for the peer's.
  void start(Step& out) { session_.start(out); }
  // Every frame and fault that `bytes` completes; a partial frame waits for the next call.
  void receive(std::string_view bytes, Step& out);

  Session& session() noexcept { return session_; }
  const Session& session() const noexcept { return session_; }
  const Decoder& decoder() const noexcept { return decoder_; }

 private:
  Decoder decoder_;
  Session session_;
};

}  // namespace nimbar::guestlink

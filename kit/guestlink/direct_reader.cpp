#include "kit/guestlink/direct_reader.h"

#include <cerrno>

#include "kit/guestlink/wire_bytes.h"

namespace nimbar::guestlink {

bool DirectReader::synced(const Endpoint& endpoint) const noexcept {
  return !endpoint.decoder().scanning() && endpoint.decoder().buffered() == 0;
}

// While the decoder scans or holds part of a frame, bytes go through it one at a time (from a
// peeked chunk, so without a system call each) until it stands at a frame boundary again; only the
// bytes fed are then taken from the link.
ssize_t DirectReader::feedScanning(Endpoint& endpoint, const Recv& recv, Step& out) {
  if (scratch_.size() < 4096) scratch_.resize(4096);
  const ssize_t peeked = recv(scratch_.data(), scratch_.size(), true);
  if (peeked <= 0) return peeked;
  std::size_t fed = 0;
  while (fed < static_cast<std::size_t>(peeked)) {
    endpoint.receive(std::string_view(scratch_.data() + fed, 1), out);
    ++fed;
    if (synced(endpoint)) break;
  }
  // The bytes were peeked, so this takes exactly them.
  return recv(scratch_.data(), fed, false);
}

ssize_t DirectReader::read(Endpoint& endpoint, const Recv& recv, Step& out, std::size_t budget) {
  std::size_t taken = 0;
  auto result = [&](ssize_t last) -> ssize_t {
    if (taken > 0) return static_cast<ssize_t>(taken);
    return last;
  };
  while (taken < budget) {
    if (!inPayload_ && headHave_ == 0 && !synced(endpoint)) {
      const ssize_t n = feedScanning(endpoint, recv, out);
      if (n <= 0) return result(n);
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (!inPayload_) {
      const ssize_t n = recv(head_ + headHave_, kHeaderBytes - headHave_, false);
      if (n <= 0) return result(n);
      taken += static_cast<std::size_t>(n);
      headHave_ += static_cast<std::size_t>(n);
      if (headHave_ < kHeaderBytes) continue;
      const std::string_view head(head_, kHeaderBytes);
      const std::uint32_t length = wire::readU32(head);
      const auto type = static_cast<std::uint8_t>(head[4]);
      const std::uint32_t stream = wire::readU32(head.substr(5));
      headHave_ = 0;
      if (type == static_cast<std::uint8_t>(FrameType::data) && !wire::checkHeader(length, type, stream, sender_)) {
        payload_.resize(length - kMinFrameLength);
        payloadHave_ = 0;
        inPayload_ = true;
        streamId_ = stream;
      } else {
        // Control frames and faults: the decoder reads them (the rest arrives through the scan path).
        endpoint.receive(head, out);
      }
      continue;
    }
    const ssize_t n = recv(payload_.data() + payloadHave_, payload_.size() - payloadHave_, false);
    if (n <= 0) return result(n);
    taken += static_cast<std::size_t>(n);
    payloadHave_ += static_cast<std::size_t>(n);
    if (payloadHave_ < payload_.size()) continue;
    inPayload_ = false;
    Frame frame;
    frame.type = FrameType::data;
    frame.stream = streamId_;
    frame.data = std::move(payload_);
    payload_ = std::string();
    endpoint.session().receive(std::move(frame), out);
  }
  return static_cast<ssize_t>(taken);
}

}  // namespace nimbar::guestlink

// Drives one end of the guest link with arbitrary input, either as raw link bytes in arbitrary
// pieces or as a sequence of well-formed frames and local calls. Faults must come back as values,
// the decoder must never hold more than one frame, every frame this end sends must be valid and
// read back unchanged by the peer's decoder, and each stream's credit must add up.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/guestlink/decoder.h"
#include "kit/guestlink/endpoint.h"

namespace {

using namespace nimbar::guestlink;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

struct Harness {
  Harness(Side side, std::size_t maxStreams)
      : self(side),
        ep(side, [n = std::uint64_t{1}]() mutable { return n++; }, Limits{maxStreams}),
        peer(peerOf(side)),
        limit(maxStreams) {
    ep.start(step);
    settle();
  }

  Side self;
  Endpoint ep;
  Decoder peer;  // reads what this end sends
  Step step;
  std::size_t limit;
  std::set<std::uint32_t> ids;

  Session& s() { return ep.session(); }

  // Checks what the last call produced and plays a simple local side.
  void settle() {
    for (int rounds = 0; !step.send.empty() || !step.events.empty(); ++rounds) {
      require(rounds < 8);
      Step now = std::move(step);
      step.clear();
      std::string wire;
      for (const auto& f : now.send) {
        require(!check(f, self).has_value());
        appendFrame(wire, f);
      }
      std::string_view in = wire;
      for (const auto& f : now.send) {
        Decoded d = peer.next(in);
        require(std::holds_alternative<Frame>(d) && std::get<Frame>(d) == f);
      }
      require(in.empty());
      for (auto& e : now.events) {
        if (auto* o = std::get_if<StreamOpened>(&e)) {
          ids.insert(o->stream);
          // A frame later in the same input may have closed the stream already.
          if (o->port % 3 == 0) {
            (void)s().refuse(o->stream, RefuseReason::noListener, step);
          } else {
            (void)s().accept(o->stream, step);
          }
        } else if (auto* d = std::get_if<StreamData>(&e)) {
          require(!d->bytes.empty() && d->bytes.size() <= kMaxDataBytes);
          if (d->bytes.size() % 2 == 0) (void)s().consumed(d->stream, d->bytes.size(), step);
        }
      }
    }
    require(ep.decoder().buffered() <= kMaxWireFrameBytes);
    if (self == Side::guest) require(s().streamCount() <= limit);
    for (std::uint32_t id : ids) {
      const StreamState* st = s().find(id);
      if (st == nullptr) continue;
      require(st->sendCredit <= kWindowBytes);
      require(std::uint64_t{st->recvWindow} + st->unconsumed + st->pendingCredit == kWindowBytes);
    }
  }

  void receive(std::string_view bytes) {
    ep.receive(bytes, step);
    settle();
  }
};

std::uint32_t read32(std::string_view& in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4 && !in.empty(); ++i) {
    v = (v << 8) | static_cast<std::uint8_t>(in[0]);
    in.remove_prefix(1);
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Side self = (data[0] & 1) != 0 ? Side::host : Side::guest;
  const bool structured = (data[0] & 2) != 0;
  const std::size_t maxStreams = 1 + (data[0] >> 2) % 8;
  Harness h(self, maxStreams);
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

  if (!structured) {
    const std::size_t piece = 1 + data[1];
    while (!rest.empty()) {
      const std::size_t n = std::min(piece, rest.size());
      h.receive(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    return 0;
  }

  // Records: op, stream, then what the op reads. The peer's hello naming our nonce comes first.
  std::string hello;
  appendFrame(hello, Frame::makeHello({1000, h.s().nonce()}));
  h.receive(hello);
  const Side peer = peerOf(self);
  while (rest.size() >= 2) {
    const auto op = static_cast<std::uint8_t>(rest[0]);
    const auto stream = static_cast<std::uint32_t>(static_cast<std::uint8_t>(rest[1]) % 16);
    rest.remove_prefix(2);
    h.ids.insert(stream);
    Frame f;
    switch (op % 14) {
      case 0: f = Frame::makeHello({std::uint64_t{1000} + (op >> 4u), (op & 0x10) != 0 ? 0 : h.s().nonce()}); break;
      case 1: f = Frame::makeOpen(stream, op); break;
      case 2: f = Frame::makeAccept(stream); break;
      case 3: f = Frame::makeRefuse(stream, static_cast<RefuseReason>(1 + op % 3)); break;
      case 4: {
        const std::size_t n = 1 + (static_cast<std::size_t>(op >> 4) << 12) + read32(rest) % 4096;
        f = Frame::makeData(stream, std::string(n, 'd'));
        break;
      }
      case 5: f = Frame::makeCredit(stream, read32(rest) % (kWindowBytes + 2)); break;
      case 6: f = Frame::makeEof(stream); break;
      case 7: f = Frame::makeClose(stream); break;
      case 8:
        if (auto id = h.s().open(op, h.step)) h.ids.insert(*id);
        h.settle();
        continue;
      case 9: {
        const std::size_t n = std::min<std::size_t>(h.s().sendable(stream), 1 + read32(rest) % kMaxDataBytes);
        if (n > 0) require(h.s().send(stream, std::string(n, 's'), h.step));
        h.settle();
        continue;
      }
      case 10: (void)h.s().eof(stream, h.step); h.settle(); continue;
      case 11: (void)h.s().close(stream, h.step); h.settle(); continue;
      case 12: {
        const StreamState* st = h.s().find(stream);
        if (st != nullptr && st->unconsumed > 0) require(h.s().consumed(stream, st->unconsumed, h.step));
        h.settle();
        continue;
      }
      default: {  // raw bytes: partial frames and faults between good frames
        const std::size_t n = std::min<std::size_t>(rest.size(), op >> 4);
        h.receive(rest.substr(0, n));
        rest.remove_prefix(n);
        continue;
      }
    }
    if (check(f, peer).has_value()) continue;
    h.receive(encodeFrame(f));
  }
  return 0;
}

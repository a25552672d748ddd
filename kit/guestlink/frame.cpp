#include "kit/guestlink/frame.h"

#include <stdexcept>
#include <utility>

#include "kit/guestlink/wire_bytes.h"

namespace nimbar::guestlink {

namespace {

Frame bare(FrameType type, std::uint32_t stream) {
  Frame f;
  f.type = type;
  f.stream = stream;
  return f;
}

}  // namespace

Frame Frame::makeHello(Hello h) {
  Frame f = bare(FrameType::hello, 0);
  f.hello = h;
  return f;
}

Frame Frame::makeOpen(std::uint32_t stream, std::uint32_t port) {
  Frame f = bare(FrameType::open, stream);
  f.port = port;
  return f;
}

Frame Frame::makeAccept(std::uint32_t stream) { return bare(FrameType::accept, stream); }

Frame Frame::makeRefuse(std::uint32_t stream, RefuseReason reason) {
  Frame f = bare(FrameType::refuse, stream);
  f.reason = reason;
  return f;
}

Frame Frame::makeData(std::uint32_t stream, std::string bytes) {
  Frame f = bare(FrameType::data, stream);
  f.data = std::move(bytes);
  return f;
}

Frame Frame::makeCredit(std::uint32_t stream, std::uint32_t increment) {
  Frame f = bare(FrameType::credit, stream);
  f.credit = increment;
  return f;
}

Frame Frame::makeEof(std::uint32_t stream) { return bare(FrameType::eof, stream); }

Frame Frame::makeClose(std::uint32_t stream) { return bare(FrameType::close, stream); }

std::string_view describe(FrameFault fault) noexcept {
  switch (fault) {
    case FrameFault::badLength: return "frame length outside 5 to 65541";
    case FrameFault::unknownType: return "unknown frame type";
    case FrameFault::wrongDirection: return "frame type may not travel this way";
    case FrameFault::helloOnStream: return "hello names a stream";
    case FrameFault::noStreamId: return "stream frame with stream id 0";
    case FrameFault::badPayloadSize: return "wrong payload size for the frame type";
    case FrameFault::badHello: return "hello with wrong magic, version or nonce";
    case FrameFault::badRefuseReason: return "unknown refuse reason";
  }
  return "unknown frame fault";
}

bool maySend(Side sender, FrameType type) noexcept {
  switch (type) {
    case FrameType::open: return sender == Side::host;
    case FrameType::accept:
    case FrameType::refuse: return sender == Side::guest;
    case FrameType::hello:
    case FrameType::data:
    case FrameType::credit:
    case FrameType::eof:
    case FrameType::close: return true;
  }
  return false;
}

namespace wire {

std::optional<FrameFault> checkHeader(std::uint32_t length, std::uint8_t type, std::uint32_t stream,
                                      Side sender) noexcept {
  if (length < kMinFrameLength || length > kMaxFrameLength) return FrameFault::badLength;
  if (type < 1 || type > 8) return FrameFault::unknownType;
  const auto t = static_cast<FrameType>(type);
  if (!maySend(sender, t)) return FrameFault::wrongDirection;
  if (t == FrameType::hello && stream != 0) return FrameFault::helloOnStream;
  if (t != FrameType::hello && stream == 0) return FrameFault::noStreamId;
  const std::size_t payload = length - kMinFrameLength;
  bool fits = false;
  switch (t) {
    case FrameType::hello: fits = payload == kHelloPayloadBytes; break;
    case FrameType::open:
    case FrameType::credit: fits = payload == 4; break;
    case FrameType::refuse: fits = payload == 1; break;
    case FrameType::data: fits = payload >= 1; break;  // the length bound caps it at 65,536
    case FrameType::accept:
    case FrameType::eof:
    case FrameType::close: fits = payload == 0; break;
  }
  if (!fits) return FrameFault::badPayloadSize;
  return std::nullopt;
}

std::optional<FrameFault> readPayload(FrameType type, std::string_view payload, Frame& out) {
  switch (type) {
    case FrameType::hello: {
      if (payload.substr(0, kHelloMagic.size()) != kHelloMagic) return FrameFault::badHello;
      if (readU16(payload.substr(8)) != kVersion) return FrameFault::badHello;
      out.hello.ownNonce = readU64(payload.substr(10));
      out.hello.lastPeerNonce = readU64(payload.substr(18));
      if (out.hello.ownNonce == 0) return FrameFault::badHello;
      return std::nullopt;
    }
    case FrameType::open: out.port = readU32(payload); return std::nullopt;
    case FrameType::credit: out.credit = readU32(payload); return std::nullopt;
    case FrameType::refuse: {
      const auto r = static_cast<std::uint8_t>(payload[0]);
      if (r < 1 || r > 3) return FrameFault::badRefuseReason;
      out.reason = static_cast<RefuseReason>(r);
      return std::nullopt;
    }
    case FrameType::data: out.data.assign(payload); return std::nullopt;
    case FrameType::accept:
    case FrameType::eof:
    case FrameType::close: return std::nullopt;
  }
  return FrameFault::unknownType;
}

}  // namespace wire

namespace {

std::size_t payloadBytes(const Frame& f) noexcept {
  switch (f.type) {
    case FrameType::hello: return kHelloPayloadBytes;
    case FrameType::open:
    case FrameType::credit: return 4;
    case FrameType::refuse: return 1;
    case FrameType::data: return f.data.size();
    case FrameType::accept:
    case FrameType::eof:
    case FrameType::close: return 0;
  }
  return 0;
}

}  // namespace

std::optional<FrameFault> check(const Frame& frame, Side sender) noexcept {
  const std::size_t payload = payloadBytes(frame);
  if (payload > kMaxDataBytes) return FrameFault::badLength;
  const auto length = static_cast<std::uint32_t>(kMinFrameLength + payload);
  if (auto fault = wire::checkHeader(length, static_cast<std::uint8_t>(frame.type), frame.stream, sender)) {
    return fault;
  }
  if (frame.type == FrameType::hello && frame.hello.ownNonce == 0) return FrameFault::badHello;
  if (frame.type == FrameType::refuse) {
    const auto r = static_cast<std::uint8_t>(frame.reason);
    if (r < 1 || r > 3) return FrameFault::badRefuseReason;
  }
  return std::nullopt;
}

void appendFrame(std::string& out, const Frame& frame) {
  appendFrameHead(out, frame);
  if (frame.type == FrameType::data) out.append(frame.data);
}

void appendFrameHead(std::string& out, const Frame& frame) {
  const Side sender = maySend(Side::host, frame.type) ? Side::host : Side::guest;
  if (auto fault = check(frame, sender)) {
    throw std::invalid_argument(std::string("guestlink: cannot encode frame: ") + std::string(describe(*fault)));
  }
  const std::size_t payload = payloadBytes(frame);
  wire::appendU32(out, static_cast<std::uint32_t>(kMinFrameLength + payload));
  out.push_back(static_cast<char>(frame.type));
  wire::appendU32(out, frame.stream);
  switch (frame.type) {
    case FrameType::hello:
      out.append(kHelloMagic);
      wire::appendU16(out, kVersion);
      wire::appendU64(out, frame.hello.ownNonce);
      wire::appendU64(out, frame.hello.lastPeerNonce);
      break;
    case FrameType::open: wire::appendU32(out, frame.port); break;
    case FrameType::credit: wire::appendU32(out, frame.credit); break;
    case FrameType::refuse: out.push_back(static_cast<char>(frame.reason)); break;
    case FrameType::data:  // the payload follows: appendFrame or the caller writes it
    case FrameType::accept:
    case FrameType::eof:
    case FrameType::close: break;
  }
}

std::string encodeFrame(const Frame& frame) {
  std::string out;
  appendFrame(out, frame);
  return out;
}

}  // namespace nimbar::guestlink

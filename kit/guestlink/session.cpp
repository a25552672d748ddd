#include "kit/guestlink/session.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace nimbar::guestlink {

std::string_view describe(CloseCause cause) noexcept {
  switch (cause) {
    case CloseCause::peerClosed: return "closed by the peer";
    case CloseCause::dataBeyondCredit: return "data beyond credit";
    case CloseCause::dataBeforeAccept: return "data before accept";
    case CloseCause::dataAfterEof: return "data after eof";
    case CloseCause::creditBeyondWindow: return "credit beyond the window";
    case CloseCause::unexpectedAnswer: return "accept or refuse for a stream not waiting for one";
  }
  return "unknown close cause";
}

std::uint64_t randomNonce() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "guestlink: getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  return v;
}

Session::Session(Side self, NonceSource nonces, Limits limits)
    : self_(self), nonces_(std::move(nonces)), limits_(limits) {
  ownNonce_ = freshNonce();
}

std::uint64_t Session::freshNonce() {
  // The peer tells a new session by a nonce it has not seen: never 0, never the one we had.
  for (;;) {
    const std::uint64_t n = nonces_();
    if (n != 0 && n != ownNonce_) return n;
  }
}

void Session::sendHello(Step& out) { out.send.push_back(Frame::makeHello({ownNonce_, peerNonce_})); }

void Session::dropStreams(Step& out) {
  if (!streams_.empty()) out.events.emplace_back(StreamsReset{});
  streams_.clear();
}

void Session::start(Step& out) { sendHello(out); }

void Session::restart(Step& out) {
  dropStreams(out);
  ownNonce_ = freshNonce();
  peerNonce_ = 0;
  live_ = false;
  nextId_ = 1;
  highestId_ = 0;
  sendHello(out);
}

void Session::receive(Frame frame, Step& out) {
  if (!maySend(peerOf(self_), frame.type)) return;  // the decoder never returns these
  if (frame.type == FrameType::hello) {
    receiveHello(frame.hello, out);
    return;
  }
  // Until a hello names our nonce, frames belong to a session we left.
  if (!live_) return;
  if (frame.type == FrameType::open) {
    receiveOpen(frame, out);
  } else {
    receiveStreamFrame(frame, out);
  }
}

void Session::receiveHello(const Hello& hello, Step& out) {
  bool answer = false;
  if (hello.ownNonce != peerNonce_) {
    // A new peer session: nothing of the old one survives, and its ids start over.
    dropStreams(out);
    peerNonce_ = hello.ownNonce;
    highestId_ = 0;
    answer = true;
  }
  if (hello.lastPeerNonce != ownNonce_) {
    answer = true;
  } else if (!live_) {
    live_ = true;
    out.events.emplace_back(LinkLive{});
  }
  if (answer) sendHello(out);
}

void Session::receiveOpen(const Frame& frame, Step& out) {
  // Only the guest receives opens (the decoder refuses them on the host).
  if (frame.stream <= highestId_) {
    out.send.push_back(Frame::makeRefuse(frame.stream, RefuseReason::idReused));
    return;
  }
  highestId_ = frame.stream;
  if (streams_.size() >= limits_.maxStreams) {
    out.send.push_back(Frame::makeRefuse(frame.stream, RefuseReason::busy));
    return;
  }
  StreamState s;
  s.port = frame.port;
  streams_.emplace(frame.stream, s);
  out.events.emplace_back(StreamOpened{frame.stream, frame.port});
}

void Session::fault(std::uint32_t stream, CloseCause cause, Step& out) {
  streams_.erase(stream);
  out.send.push_back(Frame::makeClose(stream));
  out.events.emplace_back(StreamClosed{stream, cause});
}

void Session::receiveStreamFrame(Frame& frame, Step& out) {
  const std::uint32_t id = frame.stream;
  auto it = streams_.find(id);
  // Closed by this side, or never opened in this session: dropped, and a close is not answered.
  if (it == streams_.end()) return;
  StreamState& s = it->second;
  switch (frame.type) {
    case FrameType::accept:
      if (s.accepted) return fault(id, CloseCause::unexpectedAnswer, out);
      s.accepted = true;
      out.events.emplace_back(StreamAccepted{id});
      return;
    case FrameType::refuse:
      if (s.accepted) return fault(id, CloseCause::unexpectedAnswer, out);
      streams_.erase(it);
      out.events.emplace_back(StreamRefused{id, frame.reason});
      return;
    case FrameType::data: {
      if (!s.accepted) return fault(id, CloseCause::dataBeforeAccept, out);
      if (s.peerEof) return fault(id, CloseCause::dataAfterEof, out);
      const auto n = static_cast<std::uint32_t>(frame.data.size());  // at most kMaxDataBytes
      if (n > s.recvWindow) return fault(id, CloseCause::dataBeyondCredit, out);
      s.recvWindow -= n;
      s.unconsumed += n;
      out.events.emplace_back(StreamData{id, std::move(frame.data)});
      return;
    }
    case FrameType::credit:
      if (frame.credit > kWindowBytes - s.sendCredit) return fault(id, CloseCause::creditBeyondWindow, out);
      s.sendCredit += frame.credit;
      out.events.emplace_back(StreamCredit{id});
      return;
    case FrameType::eof:
      if (s.peerEof) return;  // a repeated eof changes nothing
      s.peerEof = true;
      out.events.emplace_back(StreamEof{id});
      return;
    case FrameType::close:
      streams_.erase(it);
      out.send.push_back(Frame::makeClose(id));
      out.events.emplace_back(StreamClosed{id, CloseCause::peerClosed});
      return;
    case FrameType::hello:
    case FrameType::open: return;  // handled by receive()
  }
}

std::optional<std::uint32_t> Session::open(std::uint32_t port, Step& out) {
  if (self_ != Side::host || !live_ || nextId_ == 0) return std::nullopt;
  const std::uint32_t id = nextId_;
  nextId_ = id + 1;  // wraps to 0 after the last id: none are left in this session
  StreamState s;
  s.port = port;
  streams_.emplace(id, s);
  out.send.push_back(Frame::makeOpen(id, port));
  return id;
}

bool Session::accept(std::uint32_t stream, Step& out) {
  auto it = streams_.find(stream);
  if (self_ != Side::guest || it == streams_.end() || it->second.accepted) return false;
  it->second.accepted = true;
  out.send.push_back(Frame::makeAccept(stream));
  return true;
}

bool Session::refuse(std::uint32_t stream, RefuseReason reason, Step& out) {
  auto it = streams_.find(stream);
  if (self_ != Side::guest || it == streams_.end() || it->second.accepted) return false;
  streams_.erase(it);
  out.send.push_back(Frame::makeRefuse(stream, reason));
  return true;
}

const StreamState* Session::find(std::uint32_t stream) const noexcept {
  auto it = streams_.find(stream);
  return it == streams_.end() ? nullptr : &it->second;
}

std::size_t Session::sendable(std::uint32_t stream) const noexcept {
  const StreamState* s = find(stream);
  if (s == nullptr || !s->accepted || s->sentEof) return 0;
  return std::min<std::size_t>(s->sendCredit, kMaxDataBytes);
}

bool Session::send(std::uint32_t stream, std::string bytes, Step& out) {
  if (bytes.empty() || bytes.size() > sendable(stream)) return false;
  streams_.find(stream)->second.sendCredit -= static_cast<std::uint32_t>(bytes.size());
  out.send.push_back(Frame::makeData(stream, std::move(bytes)));
  return true;
}

bool Session::consumed(std::uint32_t stream, std::size_t bytes, Step& out) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || bytes > it->second.unconsumed) return false;
  StreamState& s = it->second;
  const auto n = static_cast<std::uint32_t>(bytes);  // at most unconsumed, itself within the window
  s.unconsumed -= n;
  s.pendingCredit += n;
  // One credit frame per batch rather than per read; a peer that has stopped sending needs none.
  if (s.pendingCredit >= kCreditBatchBytes && !s.peerEof) {
    out.send.push_back(Frame::makeCredit(stream, s.pendingCredit));
    s.recvWindow += s.pendingCredit;
    s.pendingCredit = 0;
  }
  return true;
}

bool Session::eof(std::uint32_t stream, Step& out) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || !it->second.accepted || it->second.sentEof) return false;
  it->second.sentEof = true;
  out.send.push_back(Frame::makeEof(stream));
  return true;
}

bool Session::close(std::uint32_t stream, Step& out) {
  if (streams_.erase(stream) == 0) return false;
  out.send.push_back(Frame::makeClose(stream));
  return true;
}

}  // namespace nimbar::guestlink

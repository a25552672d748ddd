#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <thread>

#include "guest/linux/internal/proto/forward.h"
#include "guest/linux/internal/result/format.h"
#include "guest/linux/internal/run/runner.h"
#include "guest/linux/internal/run/close_on_stop.h"

namespace nimbar::guest::run {
namespace {

using result::Error;
using result::Result;
using result::Status;
using proto::ForwardRefusal;

// A TCP connection to 127.0.0.1:port within `wait`, unless the context fires.
Result<UniqueFd> dialLoopback(const task::Context& ctx, std::uint32_t port, Duration wait) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return result::systemError("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  if (errno != EINPROGRESS) return result::systemError("connect", errno);
  pollfd p{fd.get(), POLLOUT, 0};
  auto ready = ctx.poll(std::span(&p, 1), wait);
  if (!ready) return ready.error();
  if (*ready == 0) return result::systemError("connect", ETIMEDOUT);
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return result::systemError("connect", errno);
  if (err != 0) return result::systemError("connect", err);
  return fd;
}

// Copies `from` to `to` until `from` ends (then half-closes `to`) or something fails (then both close).
void copyHalf(link::Conn& from, link::Conn& to) {
  std::vector<char> buf(32768);
  for (;;) {
    auto n = from.read(buf);
    if (!n || *n == 0) {
      if (n && *n == 0 && to.shutdownWrite().ok()) return;
      from.close();
      to.close();
      return;
    }
    if (!to.write(std::string_view(buf.data(), *n), relayWriteWait)) {
      from.close();
      to.close();
      return;
    }
  }
}

}  // namespace

std::uint8_t Runner::admitForward(link::Conn* c) {
  {
    std::lock_guard lock(mu_);
    if (st_ == stateNew || st_ == stateConfiguring) return static_cast<std::uint8_t>(ForwardRefusal::notReady);
  }
  std::lock_guard lock(forwards_.mu);
  if (forwards_.closed) return static_cast<std::uint8_t>(ForwardRefusal::notReady);
  if (forwards_.count >= MaxForwards) return static_cast<std::uint8_t>(ForwardRefusal::full);
  ++forwards_.count;
  forwards_.conns.insert(c);
  return 0;
}

void Runner::releaseForward(link::Conn* c) {
  std::lock_guard lock(forwards_.mu);
  --forwards_.count;
  forwards_.conns.erase(c);
}

bool Runner::trackForward(link::Conn* t) {
  std::lock_guard lock(forwards_.mu);
  if (forwards_.closed) return false;
  forwards_.conns.insert(t);
  return true;
}

void Runner::untrackForward(link::Conn* t) {
  std::lock_guard lock(forwards_.mu);
  forwards_.conns.erase(t);
}

void Runner::refuseForward(link::Conn& c, std::uint8_t code) {
  cfg_.Log("forward channel: refused: " + proto::forwardRefusalText(code));
  (void)c.write(proto::EncodeForwardRefused(static_cast<ForwardRefusal>(code)), forwardAnswerWait);
}

void Runner::Forward(const task::Context& ctx, std::shared_ptr<link::Conn> c) {
  closeOnStop closer(ctx);
  closer.add(c);
  if (std::uint8_t code = admitForward(c.get()); code != 0) return refuseForward(*c, code);
  struct release {
    Runner* r;
    link::Conn* c;
    ~release() { r->releaseForward(c); }
  } released{this, c.get()};

  firstFrameTimer timer(*c, cfg_.ForwardFirstFrameWait);
  auto port = proto::ReadForwardOpen(*c);
  if (!timer.stop()) {
    cfg_.Log("forward channel: no open frame in " + result::duration(cfg_.ForwardFirstFrameWait) + "; connection closed");
    return;
  }
  if (!port) {
    if (port.error().as<result::FrameRefusal>() == nullptr) return;  // the host went, or the read failed
    cfg_.Log("forward channel: " + port.error().text());
    return refuseForward(*c, static_cast<std::uint8_t>(ForwardRefusal::malformed));
  }
  bool forwarded = false;
  {
    std::lock_guard lock(mu_);
    if (conf_)
      forwarded = std::find(conf_->forwardPorts.begin(), conf_->forwardPorts.end(), static_cast<std::int64_t>(*port)) !=
                  conf_->forwardPorts.end();
  }
  if (!forwarded) return refuseForward(*c, static_cast<std::uint8_t>(ForwardRefusal::notForwarded));
  auto dialled = dialLoopback(ctx, *port, cfg_.ForwardDialWait);
  if (!dialled) {
    cfg_.Log("forward channel: port " + std::to_string(*port) + ": dial failed");
    return refuseForward(*c, static_cast<std::uint8_t>(ForwardRefusal::dialFailed));
  }
  auto t = std::make_shared<link::Conn>(std::move(*dialled), link::PeerAddress{}, ctx);
  closer.add(t);
  if (!trackForward(t.get())) return refuseForward(*c, static_cast<std::uint8_t>(ForwardRefusal::notReady));
  struct untrack {
    Runner* r;
    link::Conn* t;
    ~untrack() { r->untrackForward(t); }
  } untracked{this, t.get()};
  if (!c->write(proto::EncodeForwardReady(), forwardAnswerWait)) return;
  std::thread back([&] { copyHalf(*t, *c); });
  copyHalf(*c, *t);
  back.join();
}

void Runner::endForwards() {
  std::size_t closed = 0;
  {
    std::lock_guard lock(forwards_.mu);
    forwards_.closed = true;
    for (auto* c : forwards_.conns) c->close();
    closed = forwards_.conns.size();
  }
  if (closed > 0) cfg_.Log("forward channel: " + std::to_string(closed) + " connections closed for the end of the run");
}

}  // namespace nimbar::guest::run

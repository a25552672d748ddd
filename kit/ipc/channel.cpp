#include "kit/ipc/channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "kit/ipc/ipc_error.h"

namespace nimbar::ipc {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
// Room for the most descriptors the kernel passes in one message (SCM_MAX_FD).
constexpr std::size_t kControlBytes = CMSG_SPACE(253 * sizeof(int));

}  // namespace

PeerCredentials peerCredentials(int socket) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) throwSystem("getsockopt(SO_PEERCRED)", errno);
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

struct Channel::State {
  UniqueFd socket;
  UniqueFd cancel;
  ChannelRole role;
  Handlers handlers;
  std::mutex writeMutex;
  std::atomic<bool> ended{false};      // no more sends
  std::atomic<bool> detached{false};   // the handle is gone: call no handler any more
  std::atomic<bool> localClose{false};
  std::mutex welcomeMutex;
  std::condition_variable welcomeChanged;
  bool welcomed = false;
  bool over = false;

  void setWelcome(bool isWelcomed, bool isOver) {
    {
      std::lock_guard lock(welcomeMutex);
      welcomed = welcomed || isWelcomed;
      over = over || isOver;
    }
    welcomeChanged.notify_all();
  }

  void wake() {
    const std::uint64_t one = 1;
    // eventfd writes of 1 fail only when the counter would overflow, which cannot happen here.
    [[maybe_unused]] auto n = ::write(cancel.get(), &one, sizeof one);
    ::shutdown(socket.get(), SHUT_RDWR);
  }

  void sendAll(const Message& m) {
    OutgoingFrame out = encodeMessage(m);
    std::vector<iovec> iov;
    iov.reserve(out.blobs.size() + 1);
    iov.push_back(iovec{out.prefixAndHead.data(), out.prefixAndHead.size()});
    for (auto b : out.blobs) iov.push_back(iovec{const_cast<char*>(b.data()), b.size()});

    std::lock_guard lock(writeMutex);
    if (ended.load()) throw IpcError(IpcFault::closed, "the connection has ended");
    std::size_t first = 0;
    bool fdsSent = out.fds.empty();
    auto lastProgress = std::chrono::steady_clock::now();
    alignas(cmsghdr) char control[kControlBytes];
    while (first < iov.size()) {
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
      if (!fdsSent) {
        const std::size_t bytes = out.fds.size() * sizeof(int);
        std::memset(control, 0, CMSG_SPACE(bytes));
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(bytes);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(bytes);
        std::memcpy(CMSG_DATA(c), out.fds.data(), bytes);
      }
      const ssize_t n = ::sendmsg(socket.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          const auto left = kStallLimit - (std::chrono::steady_clock::now() - lastProgress);
          if (left <= std::chrono::steady_clock::duration::zero()) {
            failMidStream();
            throw IpcError(IpcFault::system, "the peer stopped reading");
          }
          pollfd p[2] = {{socket.get(), POLLOUT, 0}, {cancel.get(), POLLIN, 0}};
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
          if (::poll(p, 2, static_cast<int>(ms)) < 0 && errno != EINTR) {
            failMidStream();
            throwSystem("poll", errno);
          }
          if (p[1].revents != 0) throw IpcError(IpcFault::closed, "the connection has ended");
          continue;
        }
        failMidStream();
        if (err == EPIPE || err == ECONNRESET) throw IpcError(IpcFault::closed, "the peer has gone");
        throwSystem("sendmsg", err);
      }
      fdsSent = true;
      lastProgress = std::chrono::steady_clock::now();
      auto sent = static_cast<std::size_t>(n);
      while (sent > 0 && first < iov.size()) {
        if (sent >= iov[first].iov_len) {
          sent -= iov[first].iov_len;
          ++first;
        } else {
          iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
          iov[first].iov_len -= sent;
          sent = 0;
        }
      }
    }
  }

  // A frame cut short leaves the stream unreadable for the peer: end it.
  void failMidStream() {
    ended.store(true);
    ::shutdown(socket.get(), SHUT_RDWR);
  }
};

Channel::Channel(UniqueFd socket, ChannelRole role) : state_(std::make_shared<State>()) {
  state_->socket = std::move(socket);
  state_->role = role;
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) throwSystem("eventfd", errno);
  state_->cancel.reset(efd);
}

Channel::~Channel() {
  if (!state_) return;
  state_->detached.store(true);
  state_->ended.store(true);
  state_->wake();
  if (reader_.joinable()) {
    // Destroyed from one of its own handlers: the reader sees `detached` and stops by itself,
    // keeping the shared state alive until it has.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

void Channel::start(Handlers handlers) {
  state_->handlers = std::move(handlers);
  if (state_->role == ChannelRole::server) {
    Message welcome;
    welcome.kind = FrameKind::welcome;
    state_->sendAll(welcome);
  }
  reader_ = std::thread(&Channel::readLoop, state_);
}

void Channel::send(const Message& message) { state_->sendAll(message); }

void Channel::shutdown() {
  state_->localClose.store(true);
  state_->ended.store(true);
  state_->wake();
}

bool Channel::ended() const { return state_->ended.load(); }

bool Channel::waitForWelcome(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->welcomeMutex);
  state_->welcomeChanged.wait_for(lock, limit, [&] { return state_->welcomed || state_->over; });
  return state_->welcomed;
}

PeerCredentials Channel::peer() const { return peerCredentials(state_->socket.get()); }

void Channel::readLoop(std::shared_ptr<State> state) {
  FrameDecoder decoder;
  std::string chunk(kReadChunk, '\0');
  alignas(cmsghdr) char control[kControlBytes];
  bool welcomed = state->role == ChannelRole::server;
  ChannelEnd end;

  auto finish = [&](EndReason reason, std::string detail) {
    end.reason = state->localClose.load() ? EndReason::closedLocally : reason;
    end.afterWelcome = welcomed;
    end.detail = std::move(detail);
  };

  // Reads first and waits in poll() only when nothing is there: a busy stream costs one system
  // call per read, and the cancel eventfd still wakes an idle reader.
  bool mustWait = true;
  for (;;) {
    if (state->detached.load() || state->localClose.load()) {
      finish(EndReason::closedLocally, {});
      break;
    }
    if (mustWait) {
      pollfd p[2] = {{state->socket.get(), POLLIN, 0}, {state->cancel.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        finish(EndReason::ioError, std::string("poll: ") + std::strerror(errno));
        break;
      }
      if (p[1].revents != 0) {
        finish(EndReason::closedLocally, {});
        break;
      }
    }
    mustWait = true;
    iovec iov{chunk.data(), chunk.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(state->socket.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;  // then wait in poll()
      finish(err == ECONNRESET ? EndReason::endOfStream : EndReason::ioError,
             std::string("recvmsg: ") + std::strerror(err));
      break;
    }
    // Take ownership of every received descriptor before anything can fail.
    std::vector<UniqueFd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
    if ((msg.msg_flags & MSG_CTRUNC) != 0) {
      finish(EndReason::protocolError, "descriptors lost to a truncated control message");
      break;
    }
    if (n == 0) {
      finish(EndReason::endOfStream, {});
      break;
    }
    bool stop = false;
    try {
      decoder.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), std::move(fds));
      while (auto frame = decoder.next()) {
        Message m = decodeMessage(std::move(*frame));
        if (!welcomed) {
          if (m.kind != FrameKind::welcome) throw IpcError(IpcFault::protocol, "the first frame is not a welcome");
          welcomed = true;
          state->setWelcome(true, false);
          continue;
        }
        if (m.kind == FrameKind::welcome) throw IpcError(IpcFault::protocol, "a second welcome");
        if (state->detached.load()) {
          stop = true;
          break;
        }
        if (state->handlers.message) state->handlers.message(std::move(m));
      }
    } catch (const IpcError& e) {
      finish(EndReason::protocolError, e.detail());
      break;
    }
    if (stop) {
      finish(EndReason::closedLocally, {});
      break;
    }
    // A full chunk means more may be waiting right now.
    mustWait = static_cast<std::size_t>(n) < chunk.size();
  }
  state->ended.store(true);
  ::shutdown(state->socket.get(), SHUT_RDWR);
  state->setWelcome(false, true);
  if (!state->detached.load() && state->handlers.ended) state->handlers.ended(end);
}

}  // namespace nimbar::ipc

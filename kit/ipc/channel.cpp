#include "kit/ipc/channel.h"

#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "kit/foundation/nimbar_log.h"
#include "kit/log/logger.h"
#include "kit/ipc/ipc_error.h"
#include "kit/ipc/listener.h"

namespace nimbar::ipc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 256 * 1024;
// Room for the most descriptors the kernel passes in one message (SCM_MAX_FD).
constexpr std::size_t kControlBytes = CMSG_SPACE(253 * sizeof(int));
// While this much waits to be written, the reader stops taking new input: a peer that sends calls
// but does not read their replies is slowed down to its own pace.
constexpr std::size_t kPauseInputBytes = 8u * 1024u * 1024u;
// How often a waiting reader looks again: for a listener's full queue, or for frame budget.
constexpr std::chrono::milliseconds kRetryEvery{5};

const log::Logger& ipcLog() {
  static const log::Logger logger = NimbarLog::logger("ipc");
  return logger;
}

std::string errnoText(int err) {
  char buf[128];
  // GNU strerror_r returns the text, which may not be in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

int remainingMs(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

// Bytes (and descriptors) a send could not write at once, kept for the reader to write. The
// copy is wiped when it goes: it may hold secrets that the sender wipes in its own message.
struct Queued {
  std::string bytes;
  std::size_t sent = 0;
  std::vector<UniqueFd> fds;  // sent with the first byte
  Queued() = default;
  Queued(Queued&&) noexcept = default;
  Queued& operator=(Queued&&) noexcept = default;
  ~Queued() {
    if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
  }
};

// sendmsg of `iov` with the descriptors when given; the count of bytes written, or -errno.
ssize_t sendPiece(int socket, iovec* iov, std::size_t iovCount, const std::vector<int>& fds) {
  alignas(cmsghdr) char control[kControlBytes];
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = std::min<std::size_t>(iovCount, IOV_MAX);
  if (!fds.empty()) {
    const std::size_t bytes = fds.size() * sizeof(int);
    std::memset(control, 0, CMSG_SPACE(bytes));
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(bytes);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(bytes);
    std::memcpy(CMSG_DATA(c), fds.data(), bytes);
  }
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

bool wouldBlock(ssize_t r) { return r == -EAGAIN || r == -EWOULDBLOCK; }

}  // namespace

PeerCredentials peerCredentials(int socket) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) throwSystem("getsockopt(SO_PEERCRED)", errno);
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

struct Channel::State {
  ChannelRole role = ChannelRole::client;
  ChannelLimits limits;
  std::string connectPath;  // a client that connects by itself
  UniqueFd wakeFd;
  Handlers handlers;

  std::mutex writeMutex;  // guards what follows; held only for non-blocking calls
  UniqueFd socket;        // closed by the reader when the stream ends
  std::optional<PeerCredentials> peer;
  std::deque<Queued> queue;
  std::size_t queuedBytes = 0;
  Clock::time_point lastProgress;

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

  void kick() {
    const std::uint64_t one = 1;
    // eventfd writes of 1 fail only when the counter would overflow, which cannot happen here.
    [[maybe_unused]] auto n = ::write(wakeFd.get(), &one, sizeof one);
  }

  void wake() {
    kick();
    std::lock_guard lock(writeMutex);
    if (socket.valid()) ::shutdown(socket.get(), SHUT_RDWR);
  }

  // A frame cut short leaves the stream unreadable for the peer: end it. Under writeMutex.
  void failLocked() {
    ended.store(true);
    if (socket.valid()) ::shutdown(socket.get(), SHUT_RDWR);
  }

  void connected(UniqueFd s) {
    std::optional<PeerCredentials> creds;
    try {
      creds = peerCredentials(s.get());
    } catch (const IpcError&) {
      // Left unknown: peer() says so, and a connecting client's check refuses such a peer.
    }
    std::lock_guard lock(writeMutex);
    socket = std::move(s);
    peer = creds;
  }

  void sendAll(const Message& m) {
    OutgoingFrame out = encodeMessage(m);
    const std::size_t total = out.size();
    std::lock_guard lock(writeMutex);
    if (ended.load()) throw IpcError(IpcFault::closed, "the connection has ended");
    if (queuedBytes > limits.maxQueuedBytes || total > limits.maxQueuedBytes - queuedBytes) {
      failLocked();
      throw IpcError(IpcFault::system, "the peer stopped reading");
    }
    std::size_t written = 0;
    if (queue.empty() && socket.valid()) {
      std::vector<iovec> iov;
      iov.reserve(out.blobs.size() + 1);
      iov.push_back(iovec{out.prefixAndHead.data(), out.prefixAndHead.size()});
      for (auto b : out.blobs) iov.push_back(iovec{const_cast<char*>(b.data()), b.size()});
      std::size_t first = 0;
      while (first < iov.size()) {
        const ssize_t n = sendPiece(socket.get(), iov.data() + first, iov.size() - first,
                                    written == 0 ? out.fds : std::vector<int>{});
        if (wouldBlock(n)) break;
        if (n < 0) {
          failLocked();
          if (n == -EPIPE || n == -ECONNRESET) throw IpcError(IpcFault::closed, "the peer has gone");
          throwSystem("sendmsg", static_cast<int>(-n));
        }
        written += static_cast<std::size_t>(n);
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
      if (written == total) return;
    }
    // The rest waits for the reader, in order after what is queued already.
    Queued q;
    q.bytes.reserve(total - written);
    std::size_t skip = written;
    auto append = [&](std::string_view piece) {
      const std::size_t drop = std::min(skip, piece.size());
      skip -= drop;
      q.bytes.append(piece.substr(drop));
    };
    append(out.prefixAndHead);
    for (auto b : out.blobs) append(b);
    if (written == 0) {
      for (int fd : out.fds) q.fds.push_back(duplicateForSending(fd));
    }
    if (queue.empty()) lastProgress = Clock::now();
    queuedBytes += q.bytes.size();
    queue.push_back(std::move(q));
    kick();
  }

  // Writes what the socket takes of the queue. Under writeMutex. 0, or the errno that ended it.
  int flushLocked() {
    while (!queue.empty() && socket.valid()) {
      Queued& q = queue.front();
      iovec iov{q.bytes.data() + q.sent, q.bytes.size() - q.sent};
      std::vector<int> fds;
      if (q.sent == 0) {
        for (const auto& fd : q.fds) fds.push_back(fd.get());
      }
      const ssize_t n = sendPiece(socket.get(), &iov, 1, fds);
      if (wouldBlock(n)) return 0;
      if (n < 0) return static_cast<int>(-n);
      q.sent += static_cast<std::size_t>(n);
      queuedBytes -= static_cast<std::size_t>(n);
      lastProgress = Clock::now();
      if (q.sent == q.bytes.size()) queue.pop_front();
    }
    return 0;
  }
};

Channel::Channel(UniqueFd socket, ChannelRole role, ChannelLimits limits) : state_(std::make_shared<State>()) {
  state_->role = role;
  state_->limits = std::move(limits);
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) throwSystem("eventfd", errno);
  state_->wakeFd.reset(efd);
  state_->connected(std::move(socket));
}

Channel::Channel(std::string path, ChannelLimits limits) : state_(std::make_shared<State>()) {
  state_->role = ChannelRole::client;
  state_->limits = std::move(limits);
  state_->connectPath = std::move(path);
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) throwSystem("eventfd", errno);
  state_->wakeFd.reset(efd);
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
    try {
      state_->sendAll(welcome);
    } catch (const IpcError&) {
      // The peer left before its welcome: the reader finds the stream over and reports the end.
    }
  }
  try {
    reader_ = std::thread(&Channel::readLoop, state_);
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(state_->writeMutex);
      state_->ended.store(true);
      state_->queue.clear();
      state_->socket.reset();
    }
    state_->setWelcome(false, true);
    throw IpcError(IpcFault::system, std::string("cannot start a reader: ") + e.what());
  }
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

PeerCredentials Channel::peer() const {
  std::lock_guard lock(state_->writeMutex);
  if (!state_->peer) throw IpcError(IpcFault::closed, "the peer is not known");
  return *state_->peer;
}

void Channel::readLoop(std::shared_ptr<State> state) {
  const Clock::time_point started = Clock::now();
  const Clock::time_point welcomeDeadline = started + state->limits.welcomeLimit;
  bool welcomed = state->role == ChannelRole::server;
  ChannelEnd end;
  bool over = false;
  auto finish = [&](EndReason reason, std::string detail) {
    end.reason = state->localClose.load() ? EndReason::closedLocally : reason;
    end.afterWelcome = welcomed;
    end.detail = std::move(detail);
    over = true;
  };
  auto drainWake = [&] {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(state->wakeFd.get(), &count, sizeof count);
  };
  auto stopped = [&] { return state->detached.load() || state->localClose.load(); };

  // A client that connects by itself: retried while the listener's queue is full, up to the
  // welcome limit; the caller never waits for any of it.
  if (!state->connectPath.empty()) {
    while (!over) {
      if (stopped()) {
        finish(EndReason::closedLocally, {});
        break;
      }
      UniqueFd s;
      try {
        s = tryConnect(state->connectPath);
      } catch (const IpcError& e) {
        finish(EndReason::unreachable, e.what());
        break;
      }
      if (s.valid()) {
        state->connected(std::move(s));
        break;
      }
      const auto now = Clock::now();
      if (now >= welcomeDeadline) {
        finish(EndReason::timedOut, "the listener's queue stayed full");
        break;
      }
      pollfd p{state->wakeFd.get(), POLLIN, 0};
      ::poll(&p, 1, std::min<int>(remainingMs(welcomeDeadline, now), static_cast<int>(kRetryEvery.count())));
      if (p.revents != 0) drainWake();
    }
    if (!over && state->handlers.admit) {
      std::optional<PeerCredentials> peer;
      {
        std::lock_guard lock(state->writeMutex);
        peer = state->peer;
      }
      if (!peer || !state->handlers.admit(*peer)) finish(EndReason::refused, "the peer failed our check");
    }
  }

  FrameDecoder decoder;
  std::string chunk;
  alignas(cmsghdr) char control[kControlBytes];
  // The budget held for the large frame now arriving, and that frame's number.
  std::size_t reserved = 0;
  std::uint64_t reservedFrame = 0;
  std::optional<Clock::time_point> budgetWaitSince;
  // When bytes last arrived while input was wanted: a frame holding a reservation must keep
  // coming.
  Clock::time_point lastInput = Clock::now();
  const auto& budget = state->limits.budget;
  auto releaseBudget = [&] {
    if (reserved > 0 && budget) budget->release(reserved);
    reserved = 0;
  };
  const int socketFd = [&] {
    std::lock_guard lock(state->writeMutex);
    return state->socket.get();
  }();
  if (!over) {
    try {
      chunk.assign(kReadChunk, '\0');
    } catch (const std::bad_alloc&) {
      finish(EndReason::overloaded, "no memory for a read buffer");
    }
  }

  // Reads first and waits in poll() only when nothing is there: a busy stream costs one system
  // call per read, and the wake eventfd still wakes an idle reader.
  bool readNow = false;
  while (!over) {
    if (stopped()) {
      finish(EndReason::closedLocally, {});
      break;
    }
    bool queued = false;
    bool pauseInput = false;
    Clock::time_point lastProgress;
    {
      std::lock_guard lock(state->writeMutex);
      if (const int err = state->flushLocked(); err != 0) {
        state->failLocked();
        finish(err == EPIPE || err == ECONNRESET ? EndReason::endOfStream : EndReason::ioError,
               "sendmsg: " + errnoText(err));
        break;
      }
      queued = !state->queue.empty();
      pauseInput = state->queuedBytes > kPauseInputBytes;
      lastProgress = state->lastProgress;
    }
    // A large frame under way reserves its declared size before more of it is read.
    if (const std::size_t declared = decoder.declaredBytes();
        budget && reserved == 0 && declared > FrameBudget::kLargeFrameBytes) {
      if (declared > budget->limit()) {
        finish(EndReason::overloaded, "a frame of " + std::to_string(declared) +
                                          " bytes is larger than the budget for frames in flight (" +
                                          std::to_string(budget->limit()) + " bytes)");
        break;
      }
      if (budget->tryReserve(declared)) {
        reserved = declared;
        reservedFrame = decoder.framesCompleted();
        budgetWaitSince.reset();
      } else if (!budgetWaitSince) {
        budgetWaitSince = Clock::now();
      }
    }
    const bool budgetWait = budget && reserved == 0 && decoder.declaredBytes() > FrameBudget::kLargeFrameBytes;
    const bool wantInput = !pauseInput && !budgetWait;
    if (!wantInput) lastInput = Clock::now();  // we are not reading: the peer is not late

    if (!readNow || !wantInput) {
      const auto now = Clock::now();
      int timeout = -1;
      auto bound = [&](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
      if (!welcomed) bound(remainingMs(welcomeDeadline, now));
      if (queued) bound(remainingMs(lastProgress + state->limits.stallLimit, now));
      if (budgetWait) bound(static_cast<int>(kRetryEvery.count()));
      if (reserved > 0 && wantInput) bound(remainingMs(lastInput + state->limits.stallLimit, now));
      pollfd p[2] = {{socketFd, static_cast<short>((wantInput ? POLLIN : 0) | (queued ? POLLOUT : 0)), 0},
                     {state->wakeFd.get(), POLLIN, 0}};
      if (::poll(p, 2, timeout) < 0) {
        if (errno == EINTR) continue;
        finish(EndReason::ioError, "poll: " + errnoText(errno));
        break;
      }
      if (p[1].revents != 0) {
        drainWake();
        continue;  // a stop, or new bytes to write: both are looked at first
      }
      const auto after = Clock::now();
      if (!welcomed && after >= welcomeDeadline) {
        finish(EndReason::timedOut, "no welcome within " + std::to_string(state->limits.welcomeLimit.count()) + " ms");
        break;
      }
      if (queued && (p[0].revents & POLLOUT) == 0 && after - lastProgress >= state->limits.stallLimit) {
        finish(EndReason::timedOut, "the peer stopped reading");
        break;
      }
      if (budgetWait && after - *budgetWaitSince >= state->limits.stallLimit) {
        finish(EndReason::overloaded, "frames in flight use the whole budget of " +
                                          std::to_string(budget->limit()) + " bytes");
        break;
      }
      const bool readable = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (!readable && reserved > 0 && wantInput && after - lastInput >= state->limits.stallLimit) {
        finish(EndReason::timedOut, "the peer stopped sending in the middle of a frame of " +
                                        std::to_string(reserved) + " bytes");
        break;
      }
      if (!readable) continue;
      if (!wantInput) {
        // Input is paused, but the peer has gone: nothing queued can reach it any more.
        if ((p[0].revents & (POLLHUP | POLLERR)) != 0) {
          finish(EndReason::endOfStream, {});
          break;
        }
        continue;
      }
    }
    readNow = false;
    iovec iov{chunk.data(), chunk.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socketFd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;  // then wait in poll()
      finish(err == ECONNRESET ? EndReason::endOfStream : EndReason::ioError, "recvmsg: " + errnoText(err));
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
    lastInput = Clock::now();
    // The peer's faults (a malformed stream, a frame we cannot hold) and our handler's failures
    // are told apart: only the first are the peer's doing.
    for (bool fed = false;;) {
      std::optional<Message> m;
      try {
        if (!fed) {
          fed = true;
          decoder.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), std::move(fds));
        }
        auto frame = decoder.next();
        if (!frame) break;
        m = decodeMessage(std::move(*frame));
      } catch (const IpcError& e) {
        finish(EndReason::protocolError, e.detail());
        break;
      } catch (const std::bad_alloc&) {
        const std::size_t declared = decoder.declaredBytes();
        ipcLog().write(log::Level::error, "a frame cannot be buffered: out of memory; the connection ends",
                       {{"declaredBytes", std::to_string(declared)}});
        finish(EndReason::overloaded, "out of memory for a frame of " + std::to_string(declared) + " bytes");
        break;
      }
      if (!welcomed) {
        if (m->kind != FrameKind::welcome) {
          finish(EndReason::protocolError, "the first frame is not a welcome");
          break;
        }
        welcomed = true;
        state->setWelcome(true, false);
        if (state->handlers.welcomed && !state->detached.load()) {
          try {
            state->handlers.welcomed();
          } catch (const std::exception& e) {
            ipcLog().write(log::Level::error, "a welcome handler failed", {{"error", e.what()}});
            finish(EndReason::handlerFailed, e.what());
            break;
          }
        }
        continue;
      }
      if (m->kind == FrameKind::welcome) {
        finish(EndReason::protocolError, "a second welcome");
        break;
      }
      if (state->detached.load()) {
        finish(EndReason::closedLocally, {});
        break;
      }
      if (!state->handlers.message) continue;
      try {
        state->handlers.message(std::move(*m));
      } catch (const std::exception& e) {
        ipcLog().write(log::Level::error, "a message handler failed; the connection ends", {{"error", e.what()}});
        finish(EndReason::handlerFailed, e.what());
        break;
      } catch (...) {
        ipcLog().write(log::Level::error, "a message handler failed; the connection ends");
        finish(EndReason::handlerFailed, "not a standard exception");
        break;
      }
    }
    // The bytes now live in their frames; the read buffer keeps no copy of them (a credential's
    // secret travels through here).
    explicit_bzero(chunk.data(), static_cast<std::size_t>(n));
    if (over) break;
    if (reserved > 0 && decoder.framesCompleted() > reservedFrame) releaseBudget();
    // A full chunk means more may be waiting right now.
    readNow = static_cast<std::size_t>(n) == chunk.size();
  }
  releaseBudget();
  {
    std::lock_guard lock(state->writeMutex);
    state->ended.store(true);
    state->queue.clear();
    state->queuedBytes = 0;
    // Closed at once, not when the handle goes: the peer sees the end now and the descriptor is
    // free for others. Senders check `ended` under this lock before they touch it.
    state->socket.reset();
  }
  state->setWelcome(false, true);
  if (!state->detached.load() && state->handlers.ended) {
    try {
      state->handlers.ended(end);
    } catch (const std::exception& e) {
      ipcLog().write(log::Level::error, "an end handler failed", {{"error", e.what()}});
    }
  }
}

}  // namespace nimbar::ipc

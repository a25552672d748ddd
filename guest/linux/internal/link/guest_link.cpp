#include "guest/linux/internal/link/guest_link.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <variant>
#include <vector>

#include "guest/linux/internal/link/chunk_queue.h"

namespace nimbar::guest::link {
namespace {

constexpr std::size_t kReadBytes = 256 * 1024;
constexpr int kFramesPerTurn = 4;
// The port's writer holds at most this much data beyond the frame in flight; local sockets are
// read only while it holds less, so a slow port bounds memory instead of a stream's consumer.
constexpr std::size_t kMaxQueuedData = 1024 * 1024;
// Frames handed to one port write: a data frame is two pieces (head, payload).
constexpr int kMaxWriteFrames = 32;

void wakeFd(int fd) {
  const std::uint64_t one = 1;
  // An eventfd counter cannot overflow from these writes; a failed write only delays a waiter
  // until its next wake, and each waiter polls with its context.
  [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}

void drainFd(int fd) {
  std::uint64_t v = 0;
  [[maybe_unused]] const auto n = ::read(fd, &v, sizeof v);
}

UniqueFd newEventFd() { return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

// The connections waiting on one port, shared by the engine and the port's listener.
struct PortQueue {
  std::uint32_t port = 0;
  UniqueFd ready = newEventFd();  // signalled when a connection is queued or the port closes
  struct Waiting {
    UniqueFd fd;
    PeerAddress peer;
  };
  std::deque<Waiting> backlog;  // guarded by the engine's mu_
  bool closed = false;          // guarded by the engine's mu_
};

}  // namespace

class GuestLink::Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(UniqueFd port, Options options)
      : port_(std::move(port)), options_(std::move(options)), endpoint_(guestlink::Side::guest, options_.nonces, options_.limits) {}

  result::Status begin() {
    if (!wake_) return result::systemError("eventfd", errno);
    const int flags = ::fcntl(port_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(port_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return result::systemError("guest link: set non-blocking", errno);
    guestlink::Step step;
    endpoint_.start(step);
    handle(step);
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
    return {};
  }

  void stop() {
    stop_.stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  result::Status wait() {
    std::unique_lock lock(mu_);
    endedCv_.wait(lock, [&] { return ended_.has_value(); });
    if (ended_->is(task::ErrCanceled())) return {};
    return *ended_;
  }

  result::Result<std::unique_ptr<Listener>> listen(std::uint32_t port);
  void closePort(const std::shared_ptr<PortQueue>& q);
  result::Result<std::unique_ptr<Conn>> accept(const std::shared_ptr<PortQueue>& q, const task::Context& context);

  std::size_t streams() const { return streamCount_.load(); }
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [p, q] : listeners_) n += q->backlog.size();
    return n;
  }

 private:
  struct Local {
    UniqueFd fd;
    ChunkQueue toLocal;    // delivered by the host, not yet taken by the local socket
    bool live = true;      // the stream is still open in the session
    bool peerEof = false;  // the host sends no more; shut our write side once toLocal is out
    bool shutWrite = false;
    bool localEof = false;  // the local side sends no more; eof went to the host
    bool hungUp = false;    // poll reported POLLHUP: it would report it on every round
  };

  void run();
  void finish(result::Error why);
  void handle(guestlink::Step& step);
  void event(guestlink::Event& e);
  void queue(guestlink::Frame&& f);
  void queueAll(guestlink::Step& step) {
    for (auto& f : step.send) queue(std::move(f));
    step.clear();
  }
  void opened(std::uint32_t stream, std::uint32_t port);
  void dropBacklogs();
  result::Status writeOut();
  void written(std::size_t n);
  void serveLocal(std::uint32_t id, Local& l, short revents);
  void closeStream(std::uint32_t id, Local& l);
  void settle(std::uint32_t id, Local& l);
  bool hasOutput() const { return current_.has_value() || !control_.empty() || !data_.empty(); }

  UniqueFd port_;
  Options options_;
  guestlink::Endpoint endpoint_;
  task::Context stop_;
  UniqueFd wake_ = newEventFd();
  std::thread thread_;

  mutable std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<PortQueue>> listeners_;  // guarded by mu_
  std::optional<result::Error> ended_;                             // guarded by mu_
  std::condition_variable endedCv_;

  // Engine thread only (and begin(), before the thread starts).
  std::map<std::uint32_t, Local> locals_;
  // A frame's wire bytes: a data frame's payload stays in the string it was read into.
  struct Out {
    std::string head;
    std::string data;
    std::size_t size() const noexcept { return head.size() + data.size(); }
  };
  std::deque<Out> control_;  // hello, accept, refuse, credit: these pass data
  std::deque<Out> data_;     // data, eof, close: in the order of each stream
  std::size_t dataBytes_ = 0;
  std::optional<Out> current_;  // the frame partly written, which must go out whole
  std::size_t currentPos_ = 0;
  std::optional<result::Error> writeFailed_;  // the port failed: the engine ends at the round's end
  std::string in_;
  bool portIsSocket_ = true;
  std::atomic<std::size_t> streamCount_{0};
};

void GuestLink::Engine::queue(guestlink::Frame&& f) {
  Out o;
  guestlink::appendFrameHead(o.head, f);
  using T = guestlink::FrameType;
  if (f.type == T::data) o.data = std::move(f.data);
  if (f.type == T::data || f.type == T::eof || f.type == T::close) {
    dataBytes_ += o.size();
    data_.push_back(std::move(o));
  } else {
    control_.push_back(std::move(o));
  }
}

void GuestLink::Engine::handle(guestlink::Step& step) {
  // Events first: a reset drops the queued data of the old session before the frames of this
  // step (the new hello among them) are queued.
  auto events = std::move(step.events);
  step.events.clear();
  auto sends = std::move(step.send);
  step.send.clear();
  for (auto& e : events) event(e);
  for (auto& f : sends) queue(std::move(f));
  streamCount_.store(locals_.size());
}

void GuestLink::Engine::dropBacklogs() {
  std::vector<PortQueue::Waiting> gone;
  {
    std::lock_guard lock(mu_);
    for (auto& [p, q] : listeners_) {
      for (auto& w : q->backlog) gone.push_back(std::move(w));
      q->backlog.clear();
    }
  }
  // Closed outside the lock: nothing in the descriptors' going calls back, but it need not wait.
}

void GuestLink::Engine::event(guestlink::Event& e) {
  std::visit(
      [&](auto& ev) {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, guestlink::LinkFault>) {
          options_.log("guest link: " + std::string(guestlink::describe(ev.fault)) + "; resynchronising");
        } else if constexpr (std::is_same_v<E, guestlink::StreamsReset>) {
          locals_.clear();
          dropBacklogs();
          data_.clear();
          dataBytes_ = 0;
        } else if constexpr (std::is_same_v<E, guestlink::StreamOpened>) {
          opened(ev.stream, ev.port);
        } else if constexpr (std::is_same_v<E, guestlink::StreamData>) {
          auto it = locals_.find(ev.stream);
          if (it != locals_.end()) it->second.toLocal.push(std::move(ev.bytes));
        } else if constexpr (std::is_same_v<E, guestlink::StreamEof>) {
          auto it = locals_.find(ev.stream);
          if (it != locals_.end()) it->second.peerEof = true;
        } else if constexpr (std::is_same_v<E, guestlink::StreamClosed>) {
          auto it = locals_.find(ev.stream);
          if (it != locals_.end()) {
            // What was delivered before the close still goes to the local side.
            it->second.live = false;
            it->second.peerEof = true;
          }
        }
      },
      e);
}

void GuestLink::Engine::opened(std::uint32_t stream, std::uint32_t port) {
  guestlink::Step answer;
  auto& session = endpoint_.session();
  std::optional<guestlink::RefuseReason> refuse;
  UniqueFd mine;
  {
    std::lock_guard lock(mu_);
    auto it = listeners_.find(port);
    if (it == listeners_.end() || it->second->closed) {
      refuse = guestlink::RefuseReason::noListener;
    } else if (it->second->backlog.size() >= options_.backlog) {
      refuse = guestlink::RefuseReason::busy;
    } else {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        // Out of descriptors: the host may try again later.
        refuse = guestlink::RefuseReason::busy;
      } else {
        mine.reset(fds[0]);
        it->second->backlog.push_back(PortQueue::Waiting{
            UniqueFd(fds[1]), PeerAddress{PeerAddress::Kind::host, session.peerNonce(), stream, {}}});
        wakeFd(it->second->ready.get());
      }
    }
  }
  if (refuse) {
    session.refuse(stream, *refuse, answer);
  } else {
    ::fcntl(mine.get(), F_SETFL, ::fcntl(mine.get(), F_GETFL) | O_NONBLOCK);
    session.accept(stream, answer);
    Local l;
    l.fd = std::move(mine);
    locals_[stream] = std::move(l);
  }
  queueAll(answer);
}

result::Status GuestLink::Engine::writeOut() {
  if (writeFailed_) return *writeFailed_;
  for (;;) {
    // One write takes the frame begun, then control frames, then data, each frame whole or as
    // the first part of the next frame begun; written() walks the same order.
    iovec iov[2 * (kMaxWriteFrames + 1)];
    int pieces = 0;
    auto add = [&](const Out& o, std::size_t skip) {
      if (skip < o.head.size()) iov[pieces++] = {const_cast<char*>(o.head.data()) + skip, o.head.size() - skip};
      const std::size_t dataSkip = skip > o.head.size() ? skip - o.head.size() : 0;
      if (dataSkip < o.data.size()) iov[pieces++] = {const_cast<char*>(o.data.data()) + dataSkip, o.data.size() - dataSkip};
    };
    int frames = 0;
    if (current_) {
      add(*current_, currentPos_);
      ++frames;
    }
    for (auto it = control_.begin(); it != control_.end() && frames < kMaxWriteFrames; ++it, ++frames) add(*it, 0);
    for (auto it = data_.begin(); it != data_.end() && frames < kMaxWriteFrames; ++it, ++frames) add(*it, 0);
    if (pieces == 0) return {};
    // The port is a character device in a VM and a socket in tests; a socket must not raise
    // SIGPIPE when its peer has gone.
    ssize_t n;
    if (portIsSocket_) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(pieces);
      n = ::sendmsg(port_.get(), &msg, MSG_NOSIGNAL);
    } else {
      n = ::writev(port_.get(), iov, pieces);
    }
    if (n < 0 && portIsSocket_ && errno == ENOTSOCK) {
      portIsSocket_ = false;
      continue;
    }
    if (n > 0) {
      written(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    writeFailed_ = result::systemError("guest link: write", n < 0 ? errno : EIO);
    return *writeFailed_;
  }
}

void GuestLink::Engine::written(std::size_t n) {
  if (current_) {
    const std::size_t take = std::min(n, current_->size() - currentPos_);
    currentPos_ += take;
    n -= take;
    if (currentPos_ < current_->size()) return;
    current_.reset();
    currentPos_ = 0;
  }
  auto from = [&](std::deque<Out>& q, bool data) {
    while (n > 0 && !q.empty()) {
      const std::size_t size = q.front().size();
      if (data) dataBytes_ -= size;
      if (n >= size) {
        n -= size;
      } else {
        current_ = std::move(q.front());
        currentPos_ = n;
        n = 0;
      }
      q.pop_front();
    }
  };
  from(control_, false);
  from(data_, true);
}

void GuestLink::Engine::closeStream(std::uint32_t id, Local& l) {
  guestlink::Step step;
  if (l.live) endpoint_.session().close(id, step);
  l.live = false;
  l.toLocal.clear();
  l.fd.reset();
  queueAll(step);
}

void GuestLink::Engine::serveLocal(std::uint32_t id, Local& l, short revents) {
  auto& session = endpoint_.session();
  guestlink::Step step;
  if (revents & POLLHUP) l.hungUp = true;
  if ((revents & (POLLOUT | POLLHUP | POLLERR)) && !l.toLocal.empty()) {
    const auto n = l.toLocal.sendTo(l.fd.get());
    if (n > 0) {
      if (l.live) session.consumed(id, static_cast<std::size_t>(n), step);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // The local side is gone both ways.
      closeStream(id, l);
      return;
    }
  }
  // A few frames per stream and round: few rounds for one busy stream, turns for many.
  for (int frames = 0; frames < kFramesPerTurn && (revents & (POLLIN | POLLHUP | POLLERR)) && l.live && !l.localEof &&
                       dataBytes_ < kMaxQueuedData;
       ++frames) {
    const auto room = session.sendable(id);
    if (room == 0) break;
    std::string buf(room, '\0');
    const auto n = ::recv(l.fd.get(), buf.data(), buf.size(), 0);
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      session.send(id, std::move(buf), step);
      queueAll(step);
      // Out at once, so the host works on this frame while the next is read: the window is
      // only four frames, and a failure is kept for the round's end.
      (void)writeOut();
      if (static_cast<std::size_t>(n) < room) break;  // drained for now
    } else if (n == 0) {
      l.localEof = true;
      session.eof(id, step);
      break;
    } else {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        closeStream(id, l);
        queueAll(step);
        return;
      }
      break;
    }
  }
  // The local socket hung up with nothing left to say: the stream ends.
  if (l.live && (revents & POLLHUP) && l.localEof) closeStream(id, l);
  queueAll(step);
}

void GuestLink::Engine::settle(std::uint32_t id, Local& l) {
  // The host's eof reaches the local side once what came before it is out; an event can bring
  // it while the socket has nothing to report, so every stream is settled on every round.
  if (l.fd && l.peerEof && l.toLocal.empty() && !l.shutWrite) {
    ::shutdown(l.fd.get(), SHUT_WR);
    l.shutWrite = true;
  }
  // Done both ways: the stream ends.
  if (l.live && l.localEof && l.shutWrite) closeStream(id, l);
}

void GuestLink::Engine::run() {
  std::vector<pollfd> fds;
  std::vector<std::uint32_t> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    fds.push_back(pollfd{port_.get(), static_cast<short>(POLLIN | (hasOutput() ? POLLOUT : 0)), 0});
    fds.push_back(pollfd{wake_.get(), POLLIN, 0});
    for (auto& [id, l] : locals_) {
      if (!l.fd) continue;
      // A hung-up socket is polled again only when there is something to do with it, so that
      // waiting for the host's credit does not spin on its POLLHUP.
      if (l.hungUp && l.toLocal.empty() && !(l.live && !l.localEof && endpoint_.session().sendable(id) > 0)) continue;
      short ev = 0;
      if (!l.toLocal.empty()) ev |= POLLOUT;
      if (l.live && !l.localEof && dataBytes_ < kMaxQueuedData && endpoint_.session().sendable(id) > 0) ev |= POLLIN;
      fds.push_back(pollfd{l.fd.get(), ev, 0});
      ids.push_back(id);
    }
    auto ready = stop_.poll(fds);
    if (!ready) return finish(ready.error());
    if (fds[1].revents) drainFd(wake_.get());
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      in_.resize(kReadBytes);
      const auto n = ::read(port_.get(), in_.data(), in_.size());
      if (n == 0) return finish(result::Error("guest link: the port closed"));
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return finish(result::systemError("guest link: read", errno));
      if (n > 0) {
        guestlink::Step step;
        endpoint_.receive(std::string_view(in_.data(), static_cast<std::size_t>(n)), step);
        handle(step);
      }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto it = locals_.find(ids[i]);
      if (it == locals_.end() || !it->second.fd) continue;
      auto& l = it->second;
      short revents = fds[i + 2].revents;
      // What the port just brought (credit, data) is acted on in this round rather than after
      // another poll: a socket not polled for it is tried, and says EAGAIN if it has nothing.
      if (!(fds[i + 2].events & POLLIN) && l.live && !l.localEof && dataBytes_ < kMaxQueuedData &&
          endpoint_.session().sendable(ids[i]) > 0)
        revents |= POLLIN;
      if (!(fds[i + 2].events & POLLOUT) && !l.toLocal.empty()) revents |= POLLOUT;
      if (revents) serveLocal(ids[i], l, revents);
    }
    for (auto& [id, l] : locals_) settle(id, l);
    for (auto it = locals_.begin(); it != locals_.end();) {
      if (!it->second.fd || (!it->second.live && it->second.toLocal.empty())) {
        it = locals_.erase(it);
      } else {
        ++it;
      }
    }
    streamCount_.store(locals_.size());
    if (auto st = writeOut(); !st) return finish(st.error());
  }
}

void GuestLink::Engine::finish(result::Error why) {
  locals_.clear();
  streamCount_.store(0);
  std::vector<std::shared_ptr<PortQueue>> ports;
  {
    std::lock_guard lock(mu_);
    ended_ = why;
    for (auto& [p, q] : listeners_) ports.push_back(q);
  }
  for (auto& q : ports) closePort(q);
  endedCv_.notify_all();
}

namespace {

class LinkListener final : public Listener {
 public:
  LinkListener(std::shared_ptr<GuestLink::Engine> engine, std::shared_ptr<PortQueue> q)
      : engine_(std::move(engine)), q_(std::move(q)) {}
  ~LinkListener() override { close(); }
  result::Result<std::unique_ptr<Conn>> accept(const task::Context& context) override;
  void close() override;
  std::uint32_t port() const noexcept override { return q_->port; }

 private:
  std::shared_ptr<GuestLink::Engine> engine_;
  std::shared_ptr<PortQueue> q_;
};

}  // namespace

result::Result<std::unique_ptr<Listener>> GuestLink::Engine::listen(std::uint32_t port) {
  auto q = std::make_shared<PortQueue>();
  q->port = port;
  if (!q->ready) return result::systemError("eventfd", errno);
  {
    std::lock_guard lock(mu_);
    if (ended_) return result::Error::context("guest link", *ended_);
    if (listeners_.contains(port)) return result::Error("link: port " + std::to_string(port) + " already has a listener");
    listeners_[port] = q;
  }
  return std::unique_ptr<Listener>(std::make_unique<LinkListener>(shared_from_this(), std::move(q)));
}

void GuestLink::Engine::closePort(const std::shared_ptr<PortQueue>& q) {
  std::deque<PortQueue::Waiting> gone;
  {
    std::lock_guard lock(mu_);
    q->closed = true;
    gone.swap(q->backlog);
    auto it = listeners_.find(q->port);
    if (it != listeners_.end() && it->second == q) listeners_.erase(it);
  }
  wakeFd(q->ready.get());
}

result::Result<std::unique_ptr<Conn>> GuestLink::Engine::accept(const std::shared_ptr<PortQueue>& q,
                                                               const task::Context& context) {
  for (;;) {
    drainFd(q->ready.get());
    {
      std::lock_guard lock(mu_);
      if (q->closed) return ErrListenerClosed();
      if (!q->backlog.empty()) {
        auto w = std::move(q->backlog.front());
        q->backlog.pop_front();
        return std::make_unique<Conn>(std::move(w.fd), std::move(w.peer), context);
      }
    }
    pollfd p{q->ready.get(), POLLIN, 0};
    auto r = context.poll({&p, 1});
    if (!r) return r.error();
  }
}

result::Result<std::unique_ptr<Conn>> LinkListener::accept(const task::Context& context) {
  return engine_->accept(q_, context);
}

void LinkListener::close() { engine_->closePort(q_); }

result::Result<std::unique_ptr<GuestLink>> GuestLink::start(UniqueFd port, Options options) {
  auto engine = std::make_shared<Engine>(std::move(port), std::move(options));
  if (auto st = engine->begin(); !st) return st.error();
  return std::unique_ptr<GuestLink>(new GuestLink(std::move(engine)));
}

GuestLink::GuestLink(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

GuestLink::~GuestLink() { stop(); }

result::Result<std::unique_ptr<Listener>> GuestLink::listen(std::uint32_t port) { return engine_->listen(port); }

void GuestLink::stop() { engine_->stop(); }

result::Status GuestLink::wait() { return engine_->wait(); }

std::size_t GuestLink::streams() const { return engine_->streams(); }

std::size_t GuestLink::waiting() const { return engine_->waiting(); }

result::Result<std::string> findGuestLinkDevice(const std::string& devRoot, const std::string& sysRoot) {
  const std::string direct = devRoot + "/virtio-ports/" + std::string(kGuestLinkPortName);
  struct stat st{};
  if (::stat(direct.c_str(), &st) == 0) return direct;
  const std::string dir = sysRoot + "/class/virtio-ports";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return result::systemError("guest link: open " + dir, errno);
  while (const dirent* e = ::readdir(d.get())) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    std::ifstream name(dir + "/" + entry + "/name");
    std::string text;
    if (name && std::getline(name, text) && text == kGuestLinkPortName) return devRoot + "/" + entry;
  }
  return result::Error("guest link: no virtio port is named " + std::string(kGuestLinkPortName));
}

}  // namespace nimbar::guest::link

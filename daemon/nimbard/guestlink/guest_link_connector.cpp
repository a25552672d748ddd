#include "daemon/nimbard/guestlink/guest_link_connector.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "daemon/nimbard/guestlink/file_descriptor_connection.h"
#include "kit/guestlink/direct_reader.h"
#include "kit/guestlink/endpoint.h"

namespace nimbar::guestlink {

std::string_view refuseWords(RefuseReason reason) noexcept {
  switch (reason) {
    case RefuseReason::noListener: return "nothing listens on the port";
    case RefuseReason::busy: return "the guest is busy (too many streams, or the port's backlog is full)";
    case RefuseReason::idReused: return "the stream id was used before";
  }
  return "an unknown reason";
}

namespace {

// Bytes queued for one socket as the chunks they came in; a short send moves an offset, never the
// bytes.
class Chunks {
 public:
  void push(std::string bytes) {
    if (bytes.empty()) return;
    size_ += bytes.size();
    chunks_.push_back(std::move(bytes));
  }
  bool empty() const noexcept { return chunks_.empty(); }
  std::size_t size() const noexcept { return size_; }
  void clear() noexcept {
    chunks_.clear();
    offset_ = 0;
    size_ = 0;
  }
  // Up to `max` iovecs over the queued bytes.
  int gather(iovec* iov, int max) const {
    int n = 0;
    for (std::size_t i = 0; i < chunks_.size() && n < max; ++i, ++n) {
      const std::size_t skip = i == 0 ? offset_ : 0;
      iov[n].iov_base = const_cast<char*>(chunks_[i].data() + skip);
      iov[n].iov_len = chunks_[i].size() - skip;
    }
    return n;
  }
  void consume(std::size_t n) {
    size_ -= n;
    while (n > 0) {
      const std::size_t left = chunks_.front().size() - offset_;
      if (n < left) {
        offset_ += n;
        return;
      }
      n -= left;
      offset_ = 0;
      chunks_.pop_front();
    }
  }

 private:
  std::deque<std::string> chunks_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// Sends what `chunks` holds with one sendmsg; the bytes sent, 0 on EAGAIN, -1 (errno) on failure.
ssize_t sendChunks(int fd, Chunks& chunks) {
  iovec iov[64];
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<std::size_t>(chunks.gather(iov, 64));
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      chunks.consume(static_cast<std::size_t>(n));
      return n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

using FdAnswer = std::variant<UniqueFd, NimbarError>;
using FdAnswerFunction = std::function<void(FdAnswer)>;
struct OpenRequest {
  std::uint32_t port;
  FdAnswerFunction answer;
};
struct ResetRequest {};
using Request = std::variant<OpenRequest, ResetRequest>;

// Stop filling the link's queue past this; what is queued goes out before more is taken, so a
// control frame waits behind at most this much data.
constexpr std::size_t kLinkQueueBytes = 256 * 1024;
constexpr std::size_t kLinkReadBytes = 256 * 1024;

}  // namespace

class GuestLinkConnector::Pump {
 public:
  Pump(asio::any_io_executor executor, UniqueFd link, NonceSource nonces)
      : executor_(std::move(executor)), link_(std::move(link)), endpoint_(Side::host, std::move(nonces)) {
    ::fcntl(link_.get(), F_SETFL, ::fcntl(link_.get(), F_GETFL) | O_NONBLOCK);
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) throw FileDescriptorConnection::failure("Writing to", errno);
    Step step;
    endpoint_.start(step);
    handle(step);
    thread_ = std::thread([this] { run(); });
  }

  ~Pump() {
    stop_.store(true);
    wake();
    thread_.join();
    for (auto& [id, s] : streams_) {
      if (s.answer) s.answer(notListening(static_cast<GuestPort>(s.port), "the guest link was closed"));
    }
    std::lock_guard lock(mutex_);
    for (auto& r : requests_) {
      if (auto* open = std::get_if<OpenRequest>(&r)) {
        open->answer(notListening(static_cast<GuestPort>(open->port), "the guest link was closed"));
      }
    }
  }

  void request(Request r) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
    }
    wake();
  }

  bool live() const noexcept { return live_.load(std::memory_order_acquire); }
  Counters counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
  }

 private:
  struct Stream {
    std::uint32_t port = 0;
    UniqueFd local;            // the pump's end of the stream's socketpair
    FdAnswerFunction answer;   // until the guest accepts or refuses
    Chunks toLocal;            // the guest's bytes not yet taken by the local socket
    std::size_t unreported = 0;  // sent to the local socket, not yet reported as consumed
    bool guestEof = false;     // shut our sending side once toLocal is empty
    bool guestClosed = false;  // drop the stream once toLocal is empty
    bool shutWrite = false;
    bool localEof = false;     // the local side half-closed: eof sent
  };

  void wake() {
    const std::uint64_t one = 1;
    // A full counter already wakes the pump; nothing else can fail here.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<std::uint32_t> ids;
    while (!stop_.load()) {
      fds.clear();
      ids.clear();
      fds.push_back({wake_.get(), POLLIN, 0});
      short linkEvents = linkDown_ ? 0 : POLLIN;
      if (!linkOut_.empty() || hasQueuedFrames()) linkEvents |= POLLOUT;
      fds.push_back({linkDown_ ? -1 : link_.get(), linkEvents, 0});
      for (auto& [id, s] : streams_) {
        if (!s.local) continue;
        short ev = 0;
        const auto queued = streamOut_.find(id);
        // At most one frame of a stream waits for the link: its bytes stay in its socket meanwhile.
        const bool mayRead = !s.localEof && !s.guestClosed && endpoint_.session().sendable(id) > 0 &&
                             (queued == streamOut_.end() || queued->second.size() < 2);
        if (mayRead) ev |= POLLIN | POLLRDHUP;
        if (!s.toLocal.empty()) ev |= POLLOUT;
        // A hangup is always reported: leave out a stream that can do nothing about it yet.
        fds.push_back({ev != 0 ? s.local.get() : -1, ev, 0});
        ids.push_back(id);
      }
      const int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;  // only EFAULT/EINVAL/ENOMEM: nothing the pump could mend
      }
      Step step;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
        takeRequests(step);
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) readLink(step);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const short rev = fds[i + 2].revents;
        if (rev == 0) continue;
        auto it = streams_.find(ids[i]);
        if (it == streams_.end()) continue;
        if (rev & POLLOUT) writeLocal(ids[i], it->second, step);
        it = streams_.find(ids[i]);
        if (it != streams_.end() && (rev & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) readLocal(ids[i], it->second, rev, step);
      }
      handle(step);
      // Pass on what the link just brought at once (and return its credit) rather than a poll
      // round later; a socket with no room says EAGAIN.
      deliverPending(step);
      handle(step);
      writeLink();
      publish();
    }
  }

  // Counters go out after live_, so whoever sees new counters sees the liveness of the same moment.
  void deliverPending(Step& step) {
    pendingIds_.clear();
    for (auto& [id, st] : streams_) {
      if (st.local && !st.toLocal.empty()) pendingIds_.push_back(id);
    }
    for (std::uint32_t id : pendingIds_) {
      auto it = streams_.find(id);
      if (it != streams_.end()) writeLocal(id, it->second, step);
    }
  }

  void publish() {
    live_.store(endpoint_.session().live() && !linkDown_, std::memory_order_release);
    std::lock_guard lock(mutex_);
    counters_.linkFaults = linkFaults_;
    counters_.resets = resets_;
    counters_.openStreams = streams_.size();
    counters_.linkBytesRead = linkBytesRead_;
  }

  void takeRequests(Step& step) {
    std::vector<Request> requests;
    {
      std::lock_guard lock(mutex_);
      requests.swap(requests_);
    }
    for (auto& r : requests) {
      if (auto* open = std::get_if<OpenRequest>(&r)) {
        const auto id = linkDown_ ? std::nullopt : endpoint_.session().open(open->port, step);
        if (!id) {
          open->answer(notListening(static_cast<GuestPort>(open->port), "the guest link has no hello yet"));
          continue;
        }
        Stream& s = streams_[*id];
        s.port = open->port;
        s.answer = std::move(open->answer);
      } else {
        endpoint_.session().restart(step);
      }
      handle(step);
    }
  }

  void readLink(Step& step) {
    const int fd = link_.get();
    const DirectReader::Recv recv = [fd](char* buffer, std::size_t size, bool peek) {
      return ::recv(fd, buffer, size, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    };
    for (;;) {
      const ssize_t n = reader_.read(endpoint_, recv, step, kLinkReadBytes);
      if (n > 0) {
        linkBytesRead_ += static_cast<std::uint64_t>(n);
        handle(step);
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The port's far end is gone (end of file or a failed read): every stream ends; opens are
      // refused from now on.
      linkDown_ = true;
      endpoint_.session().restart(step);
      handle(step);
      linkOut_.clear();
      control_.clear();
      streamOut_.clear();
      return;
    }
  }

  void readLocal(std::uint32_t id, Stream& s, short revents, Step& step) {
    if (s.localEof || s.guestClosed) {
      if (revents & (POLLHUP | POLLERR)) closeStream(id, step);
      return;
    }
    const std::size_t room = endpoint_.session().sendable(id);
    if (room == 0) return;
    std::string bytes(room, '\0');
    const ssize_t n = ::recv(s.local.get(), bytes.data(), room, MSG_DONTWAIT);
    if (n > 0) {
      bytes.resize(static_cast<std::size_t>(n));
      endpoint_.session().send(id, std::move(bytes), step);
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // End of the local side: a half-close (shutdown SHUT_WR) becomes eof, a full close becomes close.
    if (n == 0 && !(revents & (POLLHUP | POLLERR))) {
      s.localEof = true;
      endpoint_.session().eof(id, step);
      return;
    }
    closeStream(id, step);
  }

  void writeLocal(std::uint32_t id, Stream& s, Step& step) {
    const ssize_t n = sendChunks(s.local.get(), s.toLocal);
    if (n < 0) {
      // The local side is gone: nothing more can be delivered.
      closeStream(id, step);
      return;
    }
    s.unreported += static_cast<std::size_t>(n);
    if (s.unreported > 0) {
      endpoint_.session().consumed(id, s.unreported, step);
      s.unreported = 0;
    }
    settle(id, s);
  }

  // After the guest's eof or close, once its bytes are delivered.
  void settle(std::uint32_t id, Stream& s) {
    if (!s.toLocal.empty()) return;
    if (s.guestClosed) {
      streams_.erase(id);
      return;
    }
    if (s.guestEof && !s.shutWrite) {
      s.shutWrite = true;
      ::shutdown(s.local.get(), SHUT_WR);
    }
  }

  void closeStream(std::uint32_t id, Step& step) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    if (it->second.answer) {
      it->second.answer(notListening(static_cast<GuestPort>(it->second.port), "the stream was closed"));
    }
    streams_.erase(it);
    endpoint_.session().close(id, step);
  }

  void answerAccepted(std::uint32_t id, Stream& s, Step& step) {
    int pair[2];
    // The caller's end stays blocking, as a plain socket; only the pump's end is non-blocking.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      const int error = errno;
      auto answer = std::move(s.answer);
      streams_.erase(id);
      endpoint_.session().close(id, step);
      answer(FileDescriptorConnection::failure("Reading from", error));
      return;
    }
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    s.local.reset(pair[0]);
    auto answer = std::move(s.answer);
    s.answer = nullptr;
    // A race already lost drops (closes) the descriptor: the pump then sees the hangup and
    // closes the stream towards the guest.
    answer(UniqueFd(pair[1]));
  }

  void handle(Step& step) {
    for (auto& frame : step.send) queueFrame(frame);
    step.send.clear();
    for (auto& event : step.events) {
      std::visit([&](auto& e) { on(e, step); }, event);
    }
    step.events.clear();
    // Handlers may have produced frames (close on a failed socketpair).
    for (auto& frame : step.send) queueFrame(frame);
    step.send.clear();
  }

  void on(LinkLive&, Step&) {}
  void on(LinkFault&, Step&) { ++linkFaults_; }
  void on(StreamsReset&, Step&) {
    for (auto& [id, s] : streams_) {
      if (s.answer) s.answer(notListening(static_cast<GuestPort>(s.port), "the guest link was reset"));
    }
    // Dropping the pump's ends gives each local side end of stream.
    streams_.clear();
    streamOut_.clear();
    ++resets_;
  }
  void on(StreamOpened&, Step&) {}  // the host never receives opens: the session refuses the direction
  void on(StreamAccepted& e, Step& step) {
    auto it = streams_.find(e.stream);
    if (it != streams_.end() && it->second.answer) answerAccepted(e.stream, it->second, step);
  }
  void on(StreamRefused& e, Step&) {
    auto it = streams_.find(e.stream);
    if (it == streams_.end()) return;
    auto answer = std::move(it->second.answer);
    const auto port = static_cast<GuestPort>(it->second.port);
    streams_.erase(it);
    if (answer) answer(notListening(port, refuseWords(e.reason)));
  }
  void on(StreamData& e, Step& step) {
    auto it = streams_.find(e.stream);
    if (it == streams_.end() || !it->second.local) {
      endpoint_.session().consumed(e.stream, e.bytes.size(), step);
      return;
    }
    it->second.toLocal.push(std::move(e.bytes));
  }
  void on(StreamCredit&, Step&) {}
  void on(StreamEof& e, Step&) {
    auto it = streams_.find(e.stream);
    if (it == streams_.end()) return;
    it->second.guestEof = true;
    settle(e.stream, it->second);
  }
  void on(StreamClosed& e, Step&) {
    auto it = streams_.find(e.stream);
    if (it == streams_.end()) return;
    if (it->second.answer) {
      it->second.answer(notListening(static_cast<GuestPort>(it->second.port), "the guest closed the stream"));
      it->second.answer = nullptr;
    }
    it->second.guestClosed = true;
    settle(e.stream, it->second);
  }

  void queueFrame(Frame& frame) {
    std::string head;
    appendFrameHead(head, frame);
    switch (frame.type) {
      case FrameType::data:
      case FrameType::eof:
      case FrameType::close: {
        auto& q = streamOut_[frame.stream];
        q.push_back(std::move(head));
        q.push_back(frame.type == FrameType::data ? std::move(frame.data) : std::string());
        break;
      }
      default:
        control_.push_back(std::move(head));
    }
  }

  bool hasQueuedFrames() const noexcept { return !control_.empty() || !streamOut_.empty(); }

  // Moves frames into the link's queue, control first, then one frame per stream in turn.
  void fillLink() {
    while (!control_.empty()) {
      linkOut_.push(std::move(control_.front()));
      control_.pop_front();
    }
    while (linkOut_.size() < kLinkQueueBytes && !streamOut_.empty()) {
      auto it = streamOut_.upper_bound(lastServed_);
      if (it == streamOut_.end()) it = streamOut_.begin();
      lastServed_ = it->first;
      auto& q = it->second;
      // Each frame is queued as head and payload (the payload may be empty).
      linkOut_.push(std::move(q.front()));
      q.pop_front();
      linkOut_.push(std::move(q.front()));
      q.pop_front();
      if (q.empty()) streamOut_.erase(it);
    }
  }

  void writeLink() {
    if (linkDown_) return;
    for (int round = 0; round < 8; ++round) {
      fillLink();
      if (linkOut_.empty()) return;
      const ssize_t n = sendChunks(link_.get(), linkOut_);
      if (n == 0) return;
      if (n < 0) {
        Step step;
        linkDown_ = true;
        endpoint_.session().restart(step);
        handle(step);
        linkOut_.clear();
        control_.clear();
        streamOut_.clear();
        return;
      }
    }
  }

  asio::any_io_executor executor_;
  UniqueFd link_;
  UniqueFd wake_;
  Endpoint endpoint_;
  // Data payloads are received straight into their own buffers and moved on to the streams.
  DirectReader reader_{Side::host};
  std::map<std::uint32_t, Stream> streams_;
  std::map<std::uint32_t, std::deque<std::string>> streamOut_;  // head, payload, head, payload...
  std::uint32_t lastServed_ = 0;
  std::vector<std::uint32_t> pendingIds_;
  std::deque<std::string> control_;
  Chunks linkOut_;
  bool linkDown_ = false;
  std::uint64_t linkBytesRead_ = 0;
  std::uint64_t linkFaults_ = 0;
  std::uint64_t resets_ = 0;

  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  Counters counters_;
  std::atomic<bool> live_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

GuestLinkConnector::GuestLinkConnector(asio::any_io_executor executor, UniqueFd link, NonceSource nonces,
                                       Duration connectLimit)
    : executor_(executor),
      pump_(std::make_unique<Pump>(std::move(executor), std::move(link), std::move(nonces))),
      connectLimit_(connectLimit) {}

GuestLinkConnector::~GuestLinkConnector() = default;

asio::awaitable<std::shared_ptr<HalfClosableConnection>> GuestLinkConnector::connect(GuestPort port) {
  co_return co_await connectPort(static_cast<std::uint32_t>(port));
}

asio::awaitable<std::shared_ptr<HalfClosableConnection>> GuestLinkConnector::connectPort(std::uint32_t port) {
  // Never wait out the limit while the guest is booting or after a reset.
  if (!pump_->live()) throw notListening(static_cast<GuestPort>(port), "the guest link has no hello yet");
  Pump* pump = pump_.get();
  asio::any_io_executor executor = executor_;
  co_return co_await connectRace(
      connectLimit_,
      [pump, port, executor](AnswerFunction answer) {
        pump->request(OpenRequest{port, [answer, executor](FdAnswer a) {
                                    if (auto* fd = std::get_if<UniqueFd>(&a)) {
                                      answer(std::shared_ptr<HalfClosableConnection>(
                                          FileDescriptorConnection::adopting(executor, std::move(*fd))));
                                    } else {
                                      answer(std::get<NimbarError>(std::move(a)));
                                    }
                                  }});
      },
      [](std::shared_ptr<HalfClosableConnection> late) { late->close(); },
      [port] { return connectTimedOut(static_cast<GuestPort>(port)); });
}

asio::awaitable<UniqueFd> GuestLinkConnector::connect(std::uint32_t port) {
  if (!pump_->live()) throw notListening(static_cast<GuestPort>(port), "the guest link has no hello yet");
  Pump* pump = pump_.get();
  co_return co_await raceConnect<UniqueFd>(
      connectLimit_, [pump, port](FdAnswerFunction answer) { pump->request(OpenRequest{port, std::move(answer)}); },
      [](UniqueFd) {},  // dropping a late descriptor closes it
      [port] { return connectTimedOut(static_cast<GuestPort>(port)); });
}

void GuestLinkConnector::guestPortChanged(bool open) {
  if (!open) resetLink();
}

daemon::MakeGuestConnector makeGuestLinkConnector(asio::any_io_executor executor) {
  return [executor](UniqueFd hostEnd) -> std::shared_ptr<daemon::GuestLinkConnector> {
    return std::make_shared<GuestLinkConnector>(executor, std::move(hostEnd));
  };
}

void GuestLinkConnector::resetLink() { pump_->request(ResetRequest{}); }
bool GuestLinkConnector::live() const noexcept { return pump_->live(); }
GuestLinkConnector::Counters GuestLinkConnector::counters() const { return pump_->counters(); }

}  // namespace nimbar::guestlink

// A small host end of the guest link for the tests and the benchmark, built on kit/guestlink like
// the daemon's will be: one thread serves the link's other end and bridges every stream it opens
// to a socketpair, whose far end the test holds as an ordinary socket.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guest/linux/internal/link/chunk_queue.h"
#include "kit/guestlink/direct_reader.h"
#include "kit/guestlink/endpoint.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::link::testing {

class HostEnd {
 public:
  // Serves `link` (non-blocking from here on). Nonces count up from `firstNonce`.
  explicit HostEnd(UniqueFd link, std::uint64_t firstNonce = 1000) : link_(std::move(link)), nextNonce_(firstNonce) {
    ::fcntl(link_.get(), F_SETFL, ::fcntl(link_.get(), F_GETFL) | O_NONBLOCK);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead_.reset(fds[0]);
      wakeWrite_.reset(fds[1]);
    }
    endpoint_ = makeEndpoint();
  }
  ~HostEnd() { stopThread(); }

  // Sends the hello and serves the link on a thread of its own.
  void start() {
    {
      std::lock_guard lock(mu_);
      guestlink::Step step;
      endpoint_->start(step);
      handle(step);
    }
    thread_ = std::thread([this] { run(); });
  }

  // A host restart: a fresh endpoint (new nonce) says hello; every stream of the old one is gone.
  void restart() {
    std::lock_guard lock(mu_);
    for (auto& [id, b] : bridges_) b.fd.reset();
    bridges_.clear();
    out_.clear();
    endpoint_ = makeEndpoint();
    guestlink::Step step;
    endpoint_->start(step);
    handle(step);
    wake();
  }

  // Raw bytes onto the link, behind what is queued (to inject faults).
  void writeRaw(std::string bytes) {
    std::lock_guard lock(mu_);
    out_ += bytes;
    wake();
  }

  bool waitLive(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitFor([&] { return endpoint_->session().live(); }, limit);
  }
  // Live with a guest session other than `before` (after the guest restarted).
  bool waitLiveWithNewGuest(std::uint64_t before, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitFor([&] { return endpoint_->session().live() && endpoint_->session().peerNonce() != before; }, limit);
  }

  struct Opened {
    std::optional<UniqueFd> socket;               // the test's end, when accepted
    std::optional<guestlink::RefuseReason> refused;
    std::uint32_t stream = 0;
  };
  // Opens a stream to `port` and waits for the guest's answer.
  Opened open(std::uint32_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::uint32_t id = 0;
    {
      std::unique_lock lock(mu_);
      guestlink::Step step;
      auto got = endpoint_->session().open(port, step);
      if (!got) return {};
      id = *got;
      answers_.erase(id);
      handle(step);
      wake();
    }
    Opened o;
    o.stream = id;
    if (!waitFor([&] { return answers_.contains(id); }, limit)) return o;
    std::lock_guard lock(mu_);
    auto& a = answers_[id];
    if (a.refused) o.refused = a.refused;
    if (a.socket) o.socket = std::move(*a.socket);
    return o;
  }

  // Closes stream `id` from the host (a close frame) and forgets its bridge.
  void close(std::uint32_t id) {
    std::lock_guard lock(mu_);
    guestlink::Step step;
    endpoint_->session().close(id, step);
    bridges_.erase(id);
    handle(step);
    wake();
  }

  std::size_t streams() {
    std::lock_guard lock(mu_);
    return endpoint_->session().streamCount();
  }
  std::uint64_t nonce() {
    std::lock_guard lock(mu_);
    return endpoint_->session().nonce();
  }
  // The guest's session nonce as this end last heard it (0 before its hello).
  std::uint64_t peerNonce() {
    std::lock_guard lock(mu_);
    return endpoint_->session().peerNonce();
  }
  std::vector<guestlink::CloseCause> closeCauses() {
    std::lock_guard lock(mu_);
    return causes_;
  }

  template <class F>
  bool waitFor(F done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, done);
  }

 private:
  struct Bridge {
    UniqueFd fd;
    ChunkQueue toLocal;
    bool peerEof = false, localEof = false, shutWrite = false;
  };
  struct Answer {
    std::optional<UniqueFd> socket;
    std::optional<guestlink::RefuseReason> refused;
  };

  std::unique_ptr<guestlink::Endpoint> makeEndpoint() {
    return std::make_unique<guestlink::Endpoint>(guestlink::Side::host, [this] { return nextNonce_++; });
  }
  void wake() {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(wakeWrite_.get(), &c, 1);
  }
  void stopThread() {
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
  }

  // Under mu_.
  void handle(guestlink::Step& step) {
    for (const auto& f : step.send) guestlink::appendFrame(out_, f);
    for (auto& e : step.events) {
      if (auto* a = std::get_if<guestlink::StreamAccepted>(&e)) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) continue;
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        bridges_[a->stream].fd.reset(fds[0]);
        answers_[a->stream].socket = UniqueFd(fds[1]);
      } else if (auto* r = std::get_if<guestlink::StreamRefused>(&e)) {
        answers_[r->stream].refused = r->reason;
      } else if (auto* d = std::get_if<guestlink::StreamData>(&e)) {
        if (auto it = bridges_.find(d->stream); it != bridges_.end()) {
          it->second.toLocal.push(std::move(d->bytes));
        }
      } else if (auto* eof = std::get_if<guestlink::StreamEof>(&e)) {
        if (auto it = bridges_.find(eof->stream); it != bridges_.end()) it->second.peerEof = true;
      } else if (auto* c = std::get_if<guestlink::StreamClosed>(&e)) {
        causes_.push_back(c->cause);
        if (auto it = bridges_.find(c->stream); it != bridges_.end()) {
          // Deliver what came, then let the socket go.
          it->second.peerEof = true;
          closedIds_.push_back(c->stream);
        }
      } else if (std::holds_alternative<guestlink::StreamsReset>(e)) {
        bridges_.clear();
      }
    }
    step.clear();
    cv_.notify_all();
  }

  void run() {
    std::string in(256 * 1024, '\0');
    while (!stopping_) {
      std::vector<pollfd> fds;
      std::vector<std::uint32_t> ids;
      {
        std::lock_guard lock(mu_);
        fds.push_back({link_.get(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
        fds.push_back({wakeRead_.get(), POLLIN, 0});
        for (auto& [id, b] : bridges_) {
          short ev = 0;
          if (!b.toLocal.empty()) ev |= POLLOUT;
          if (!b.localEof && out_.size() < (1 << 20) && endpoint_->session().sendable(id) > 0) ev |= POLLIN;
          if (ev == 0) continue;
          fds.push_back({b.fd.get(), ev, 0});
          ids.push_back(id);
        }
      }
      if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return;
      std::lock_guard lock(mu_);
      if (fds[1].revents) {
        char buf[64];
        while (::read(wakeRead_.get(), buf, sizeof buf) > 0) {
        }
      }
      guestlink::Step step;
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        // Everything the link holds now, each read passed on (and its credit returned) before
        // the next, as a real host end pipelines it: the guest's window is only four frames.
        for (std::size_t taken = 0; taken < (1u << 20);) {
          // Data payloads land in their own buffers and move on to the bridge without a copy.
          const int fd = link_.get();
          const auto n = reader_.read(*endpoint_, [fd](char* b, std::size_t size, bool peek) {
            return ::recv(fd, b, size, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
          }, step, in.size());
          if (n == 0) return;
          if (n < 0) break;
          handle(step);
          forward(step);
          handle(step);
          flush();
          taken += static_cast<std::size_t>(n);
        }
      }
      for (std::size_t i = 0; i < ids.size(); ++i) {
        auto it = bridges_.find(ids[i]);
        if (it == bridges_.end()) continue;
        auto& b = it->second;
        if (!(fds[i + 2].events & POLLIN) && !b.localEof && endpoint_->session().sendable(ids[i]) > 0)
          fds[i + 2].revents |= POLLIN;
        if (fds[i + 2].revents == 0) continue;
        if (!b.toLocal.empty()) {
          const auto n = b.toLocal.sendTo(b.fd.get());
          if (n > 0) {
            endpoint_->session().consumed(ids[i], static_cast<std::size_t>(n), step);
          }
        }
        for (int frames = 0; frames < 4 && (fds[i + 2].revents & (POLLIN | POLLHUP)) && !b.localEof; ++frames) {
          const auto room = endpoint_->session().sendable(ids[i]);
          if (room == 0) break;
          std::string buf(room, '\0');
          const auto n = ::recv(b.fd.get(), buf.data(), buf.size(), 0);
          if (n > 0) {
            buf.resize(static_cast<std::size_t>(n));
            endpoint_->session().send(ids[i], std::move(buf), step);
            if (static_cast<std::size_t>(n) < room) break;
          } else {
            if (n == 0) {
              b.localEof = true;
              endpoint_->session().eof(ids[i], step);
            }
            break;
          }
        }
      }
      for (auto& [id, b] : bridges_) {
        if (b.peerEof && b.toLocal.empty() && !b.shutWrite) {
          ::shutdown(b.fd.get(), SHUT_WR);
          b.shutWrite = true;
        }
        if (b.localEof && b.shutWrite && endpoint_->session().find(id) != nullptr) endpoint_->session().close(id, step);
      }
      for (auto it = bridges_.begin(); it != bridges_.end();) {
        const bool gone = endpoint_->session().find(it->first) == nullptr && it->second.toLocal.empty();
        it = gone ? bridges_.erase(it) : std::next(it);
      }
      handle(step);
      flush();
    }
  }

  // Under mu_: what came for the bridges goes to their sockets now; a socket that cannot take
  // it says EAGAIN and is polled for room.
  void forward(guestlink::Step& step) {
    for (auto& [id, b] : bridges_) {
      if (b.toLocal.empty()) continue;
      const auto n = b.toLocal.sendTo(b.fd.get());
      if (n > 0) endpoint_->session().consumed(id, static_cast<std::size_t>(n), step);
    }
  }

  // Under mu_: as much of out_ as the link takes now.
  void flush() {
    std::size_t sent = 0;
    while (sent < out_.size()) {
      const auto n = ::send(link_.get(), out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    out_.erase(0, sent);
  }

  UniqueFd link_;
  std::uint64_t nextNonce_;
  UniqueFd wakeRead_, wakeWrite_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<guestlink::Endpoint> endpoint_;
  guestlink::DirectReader reader_{guestlink::Side::host};
  std::map<std::uint32_t, Bridge> bridges_;
  std::map<std::uint32_t, Answer> answers_;
  std::vector<std::uint32_t> closedIds_;
  std::vector<guestlink::CloseCause> causes_;
  std::string out_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace nimbar::guest::link::testing

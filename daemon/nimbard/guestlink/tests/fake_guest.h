// A small guest end of the guest link for the tests, written on kit/guestlink's endpoint and
// independent of the daemon's pump: one thread serves the link and bridges each accepted stream to
// a socketpair whose far end the test takes as an ordinary socket.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/guestlink/endpoint.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guestlink::testing {

class FakeGuest {
 public:
  enum class Answer { accept, refuseBusy, hold };

  explicit FakeGuest(UniqueFd link, std::uint64_t firstNonce = 500) : link_(std::move(link)), nextNonce_(firstNonce) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    wakeRead_.reset(fds[0]);
    wakeWrite_.reset(fds[1]);
    endpoint_ = std::make_unique<Endpoint>(Side::guest, [this] { return nextNonce_++; });
  }
  ~FakeGuest() {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    {
      std::lock_guard lock(mu_);
      Step step;
      endpoint_->start(step);
      handle(step);
    }
    thread_ = std::thread([this] { run(); });
    wake();
  }

  void setAnswer(std::uint32_t port, Answer a) {
    std::lock_guard lock(mu_);
    answers_[port] = a;
  }
  // Accepts every open held so far.
  void acceptHeld() {
    std::lock_guard lock(mu_);
    Step step;
    for (auto [id, port] : held_) {
      if (endpoint_->session().accept(id, step)) bridge(id, port);
    }
    held_.clear();
    handle(step);
    wake();
  }
  std::size_t heldCount() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // The test's end of the next stream accepted on `port`.
  UniqueFd takeAccepted(std::uint32_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !accepted_[port].empty(); })) return UniqueFd();
    UniqueFd fd = std::move(accepted_[port].front());
    accepted_[port].pop_front();
    return fd;
  }
  // A restarted agent: a fresh session says hello; every stream is gone.
  void restart() {
    std::lock_guard lock(mu_);
    Step step;
    endpoint_->session().restart(step);
    handle(step);
    wake();
  }
  void writeRaw(std::string bytes) {
    std::lock_guard lock(mu_);
    out_ += bytes;
    wake();
  }
  std::uint64_t nonce() {
    std::lock_guard lock(mu_);
    return endpoint_->session().nonce();
  }
  std::size_t streamCount() {
    std::lock_guard lock(mu_);
    return endpoint_->session().streamCount();
  }
  std::size_t faults() {
    std::lock_guard lock(mu_);
    return faults_;
  }

 private:
  struct Bridge {
    UniqueFd local;
    std::string toLocal;
    bool peerEof = false, peerClosed = false, localEof = false, shut = false;
  };

  void wake() { [[maybe_unused]] ssize_t n = ::write(wakeWrite_.get(), "x", 1); }

  void bridge(std::uint32_t id, std::uint32_t port) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    bridges_[id].local.reset(pair[0]);
    accepted_[port].emplace_back(pair[1]);
    cv_.notify_all();
  }

  void handle(Step& step) {
    for (auto& f : step.send) appendFrame(out_, f);
    step.send.clear();
    auto events = std::move(step.events);
    step.events.clear();
    for (auto& ev : events) {
      if (auto* o = std::get_if<StreamOpened>(&ev)) {
        auto it = answers_.find(o->port);
        if (it == answers_.end()) {
          endpoint_->session().refuse(o->stream, RefuseReason::noListener, step);
        } else if (it->second == Answer::refuseBusy) {
          endpoint_->session().refuse(o->stream, RefuseReason::busy, step);
        } else if (it->second == Answer::hold) {
          held_.emplace_back(o->stream, o->port);
        } else if (endpoint_->session().accept(o->stream, step)) {
          bridge(o->stream, o->port);
        }
      } else if (auto* d = std::get_if<StreamData>(&ev)) {
        auto it = bridges_.find(d->stream);
        if (it != bridges_.end()) it->second.toLocal += d->bytes;
      } else if (auto* e = std::get_if<StreamEof>(&ev)) {
        if (auto it = bridges_.find(e->stream); it != bridges_.end()) it->second.peerEof = true;
      } else if (auto* c = std::get_if<StreamClosed>(&ev)) {
        if (auto it = bridges_.find(c->stream); it != bridges_.end()) it->second.peerClosed = true;
      } else if (std::holds_alternative<StreamsReset>(ev)) {
        bridges_.clear();
        held_.clear();
      } else if (std::holds_alternative<LinkFault>(ev)) {
        ++faults_;
      }
    }
    for (auto& f : step.send) appendFrame(out_, f);
    step.send.clear();
  }

  void run() {
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      std::vector<pollfd> fds{{wakeRead_.get(), POLLIN, 0}, {link_.get(), POLLIN, 0}};
      std::vector<std::uint32_t> ids;
      {
        std::lock_guard lock(mu_);
        for (auto& [id, b] : bridges_) {
          short ev = 0;
          if (!b.localEof && !b.peerClosed && endpoint_->session().sendable(id) > 0) ev |= POLLIN;
          if (!b.toLocal.empty()) ev |= POLLOUT;
          fds.push_back({ev ? b.local.get() : -1, ev, 0});
          ids.push_back(id);
        }
      }
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      std::string out;
      {
        std::lock_guard lock(mu_);
        Step step;
        if (fds[0].revents) {
          char drain[64];
          while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
          }
        }
        if (fds[1].revents) {
          const ssize_t n = ::recv(link_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
          if (n > 0) endpoint_->receive(std::string_view(buf.data(), static_cast<std::size_t>(n)), step);
          if (n == 0) return;
          handle(step);
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
          auto it = bridges_.find(ids[i]);
          if (it == bridges_.end()) continue;
          Bridge& b = it->second;
          const std::uint32_t id = ids[i];
          if (fds[i + 2].revents & POLLOUT) {
            const ssize_t n = ::send(b.local.get(), b.toLocal.data(), b.toLocal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
              b.toLocal.erase(0, static_cast<std::size_t>(n));
              endpoint_->session().consumed(id, static_cast<std::size_t>(n), step);
            }
          }
          if (fds[i + 2].revents & (POLLIN | POLLHUP)) {
            const std::size_t room = endpoint_->session().sendable(id);
            std::string data(room, '\0');
            const ssize_t n = room ? ::recv(b.local.get(), data.data(), room, MSG_DONTWAIT) : -1;
            if (n > 0) {
              data.resize(static_cast<std::size_t>(n));
              endpoint_->session().send(id, std::move(data), step);
            } else if (n == 0 && (fds[i + 2].revents & POLLHUP)) {
              endpoint_->session().close(id, step);
              bridges_.erase(id);
              handle(step);
              continue;
            } else if (n == 0) {
              b.localEof = true;
              endpoint_->session().eof(id, step);
            }
          }
          if (b.toLocal.empty() && b.peerClosed) {
            bridges_.erase(id);
          } else if (b.toLocal.empty() && b.peerEof && !b.shut) {
            b.shut = true;
            ::shutdown(b.local.get(), SHUT_WR);
          }
          handle(step);
        }
        handle(step);
        out.swap(out_);
      }
      // The daemon's pump always reads the link, so a blocking send here cannot deadlock.
      std::size_t off = 0;
      while (off < out.size()) {
        const ssize_t n = ::send(link_.get(), out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
  }

  UniqueFd link_;
  UniqueFd wakeRead_, wakeWrite_;
  std::uint64_t nextNonce_;
  std::unique_ptr<Endpoint> endpoint_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint32_t, Answer> answers_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> held_;
  std::map<std::uint32_t, std::deque<UniqueFd>> accepted_;
  std::map<std::uint32_t, Bridge> bridges_;
  std::string out_;
  std::size_t faults_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace nimbar::guestlink::testing

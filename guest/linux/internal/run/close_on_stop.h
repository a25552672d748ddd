// Closes connections when a task context fires or a first frame is late: a blocked reader or
// writer of a channel then wakes.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "guest/linux/internal/link/conn.h"
#include "guest/linux/internal/task/context.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::run {

// Closes the connections it is given when the context fires or when it goes, whichever is first.
class closeOnStop {
 public:
  explicit closeOnStop(const task::Context& ctx) : ctx_(ctx), done_(::eventfd(0, EFD_CLOEXEC)) {
    watcher_ = std::thread([this] {
      pollfd p{done_.get(), POLLIN, 0};
      if (!ctx_.poll(std::span(&p, 1)).ok() || p.revents == 0) closeAll();
    });
  }
  ~closeOnStop() {
    std::uint64_t one = 1;
    (void)!::write(done_.get(), &one, sizeof one);
    watcher_.join();
    closeAll();
  }
  void add(std::shared_ptr<link::Conn> c) {
    std::lock_guard lock(mu_);
    conns_.push_back(std::move(c));
  }

 private:
  void closeAll() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->close();
  }
  task::Context ctx_;
  UniqueFd done_;
  std::mutex mu_;
  std::vector<std::shared_ptr<link::Conn>> conns_;
  std::thread watcher_;
};

// Closes `c` unless stopped within `wait`; tells whether it fired.
class firstFrameTimer {
 public:
  firstFrameTimer(link::Conn& c, std::chrono::nanoseconds wait) {
    thread_ = std::thread([this, &c, wait] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, wait, [this] { return stopped_; })) {
        fired_ = true;
        lock.unlock();
        c.close();
      }
    });
  }
  // False when the timer had fired already.
  bool stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      cv_.notify_all();
    }
    thread_.join();
    return !fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace nimbar::guest::run

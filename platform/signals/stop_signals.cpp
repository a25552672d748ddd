#include "platform/signals/stop_signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace nimbar::platform {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : LiveSignals::stopSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

SignalEvents::Key SignalHandlers::add(std::vector<int> signals, Handler handler) {
  std::lock_guard lock(mutex_);
  const Key key = next_++;
  entries_.emplace(key, Entry{std::move(signals), std::make_shared<Handler>(std::move(handler))});
  return key;
}

void SignalHandlers::remove(Key key) {
  {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }
  // Wait for a dispatch that may still hold the removed handler; a handler never removes itself.
  std::lock_guard wait(dispatching_);
}

void SignalHandlers::dispatch(int signal) {
  std::lock_guard running(dispatching_);
  std::vector<std::shared_ptr<Handler>> due;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : entries_)
      if (std::find(entry.signals.begin(), entry.signals.end(), signal) != entry.signals.end())
        due.push_back(entry.handler);
  }
  for (const auto& handler : due) (*handler)(signal);
}

void LiveSignals::prepareProcess() {
  const sigset_t set = stopSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

LiveSignals& LiveSignals::process() {
  static LiveSignals* const live = new LiveSignals();  // lives until the process ends
  return *live;
}

LiveSignals::LiveSignals() {
  const sigset_t set = stopSet();
  // The mask of this thread is what the signal thread inherits; the fd reads pending signals.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || wakeFd_ < 0) {
    std::perror("nimbard: the stop signals cannot be watched");
    return;
  }
  thread_ = std::thread(&LiveSignals::loop, this);
}

LiveSignals::~LiveSignals() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void LiveSignals::loop() {
  for (;;) {
    pollfd p[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    signalfd_siginfo info{};
    const auto n = ::read(signalFd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    dispatch(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace nimbar::platform

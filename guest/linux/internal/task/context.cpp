#include "guest/linux/internal/task/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "kit/io/unique_fd.h"

namespace nimbar::guest::task {

struct Context::State {
  std::mutex mu;
  bool stopped = false;  // guarded by mu
  std::vector<std::weak_ptr<State>> children;  // guarded by mu
  std::optional<Clock::time_point> deadline;  // set at construction only
  std::shared_ptr<State> parent;  // keeps the chain of deadlines alive; set at construction only
  UniqueFd fd;

  State() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without its descriptor a context could not wake a waiter; that is no state to run in.
    if (!fd) throw std::system_error(errno, std::generic_category(), "eventfd");
  }

  void fire() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      kids.swap(children);
      const std::uint64_t one = 1;
      // Written once to a counter at 0, so it cannot overflow; the descriptor is ours and open.
      [[maybe_unused]] const auto n = ::write(fd.get(), &one, sizeof one);
    }
    for (auto& k : kids)
      if (auto s = k.lock()) s->fire();
  }
};

const result::Error& ErrCanceled() {
  static const result::Error e("context canceled");
  return e;
}

const result::Error& ErrDeadlineExceeded() {
  static const result::Error e("context deadline exceeded");
  return e;
}

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::child() const { return withDeadlineOf(std::nullopt); }

Context Context::withDeadline(Clock::time_point deadline) const { return withDeadlineOf(deadline); }

Context Context::withTimeout(Clock::duration timeout) const {
  return withDeadlineOf(Clock::now() + timeout);
}

Context Context::withDeadlineOf(std::optional<Clock::time_point> deadline) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = state_->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  bool parentStopped = false;
  {
    std::lock_guard lock(state_->mu);
    parentStopped = state_->stopped;
    if (!parentStopped) {
      auto& kids = state_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }), kids.end());
      kids.push_back(s);
    }
  }
  if (parentStopped) s->fire();
  return Context(std::move(s));
}

void Context::stop() const { state_->fire(); }

std::optional<result::Error> Context::err() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return ErrCanceled();
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded();
  return std::nullopt;
}

bool Context::done() const { return err().has_value(); }

std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }

int Context::stopFd() const noexcept { return state_->fd.get(); }

result::Result<int> Context::poll(std::span<pollfd> fds, std::optional<Clock::duration> timeout) const {
  const auto start = Clock::now();
  std::optional<Clock::time_point> until = state_->deadline;
  if (timeout) {
    const auto t = start + *timeout;
    if (!until || t < *until) until = t;
  }
  std::vector<pollfd> all(fds.begin(), fds.end());
  all.push_back(pollfd{stopFd(), POLLIN, 0});
  for (;;) {
    if (auto e = err()) return *e;
    int ms = -1;
    if (until) {
      const auto left = *until - Clock::now();
      if (left <= Clock::duration::zero()) {
        ms = 0;
      } else {
        // Round up, so a wait never ends just before its time and spins.
        const auto c = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        ms = static_cast<int>(std::min<decltype(c)>(c, 1 << 30));
      }
    }
    for (auto& p : all) p.revents = 0;
    const int n = ::poll(all.data(), all.size(), ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return result::systemError("poll", errno);
    }
    if (auto e = err()) return *e;
    if (n == 0) {
      if (until && Clock::now() >= *until) return 0;
      continue;
    }
    int ready = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      if (all[i].revents != 0) ++ready;
    }
    return ready;
  }
}

result::Status Context::sleep(Clock::duration d) const {
  auto r = poll({}, d);
  if (!r) return r.error();
  return {};
}

}  // namespace nimbar::guest::task

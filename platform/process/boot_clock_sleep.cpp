#include "platform/process/boot_clock_sleep.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "kit/io/unique_fd.h"

namespace nimbar::platform {

bool bootClockSleep(std::chrono::milliseconds duration, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (duration <= std::chrono::milliseconds::zero()) return true;
  UniqueFd timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!timer || !wake) return false;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
  spec.it_value.tv_nsec = static_cast<long>(std::chrono::nanoseconds(duration - seconds).count());
  if (::timerfd_settime(timer.get(), 0, &spec, nullptr) != 0) return false;

  const std::stop_callback onStop(stop, [fd = wake.get()] {
    const std::uint64_t one = 1;
    // An eventfd write of 1 only fails when the counter would overflow, which one write cannot do.
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
  });
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{timer.get(), POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return !stop.stop_requested();
  }
}

}  // namespace nimbar::platform

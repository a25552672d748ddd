#include "kit/foundation/nimbar_log.h"

#include <time.h>

#include <algorithm>

namespace nimbar {

ContinuousClock::time_point ContinuousClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(duration(static_cast<rep>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

namespace NimbarLog {

log::Logger logger(std::string_view category) { return log::Logger(std::string(subsystem), std::string(category)); }

std::string callName(std::string_view fullName) { return std::string(fullName.substr(0, fullName.find('('))); }

bool isRead(std::string_view call) noexcept {
  return std::find(readCalls.begin(), readCalls.end(), call) != readCalls.end();
}

std::int64_t millisecondsBetween(ContinuousClock::time_point since, ContinuousClock::time_point now) noexcept {
  std::int64_t ns = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), since.time_since_epoch().count(), &ns))
    return now >= since ? INT64_MAX / 1'000'000 : INT64_MIN / 1'000'000;
  // Integer division truncates toward zero, as the whole seconds plus the fraction would.
  return ns / 1'000'000;
}

std::int64_t milliseconds(ContinuousClock::time_point since) noexcept {
  return millisecondsBetween(since, ContinuousClock::now());
}

void outcome(const log::Logger& logger, std::string_view side, std::string_view call, std::int64_t ms,
             const std::optional<NimbarError>& error) {
  if (error) {
    logger.log(log::Level::error, [&] {
      std::string line;
      line.append(side).append(" ").append(call).append(" refused ").append(enumText(error->code()));
      line.append(" ").append(std::to_string(ms)).append(" ms: ").append(error->message());
      return line;
    });
    return;
  }
  logger.log(isRead(call) ? log::Level::debug : log::Level::defaultLevel, [&] {
    std::string line;
    line.append(side).append(" ").append(call).append(" ok ").append(std::to_string(ms)).append(" ms");
    return line;
  });
}

}  // namespace NimbarLog
}  // namespace nimbar

// A cancellable wait on the boot clock (CLOCK_BOOTTIME), which keeps counting while the computer
// sleeps: the quiet time of a sign-in capture is wall time the user waited, suspended or not.
#pragma once

#include <chrono>
#include <stop_token>

namespace nimbar::platform {

// True when the whole duration passed; false when `stop` was requested first or the timer could
// not be made.
bool bootClockSleep(std::chrono::milliseconds duration, std::stop_token stop);

}  // namespace nimbar::platform

#include "daemon/nimbard/lifecycle/serve_shutdown.h"

#include <exception>
#include <utility>
#include <vector>

#include "platform/process/boot_clock_sleep.h"

namespace nimbar::daemon {

void ForceStop::fire() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    fired_ = true;
    handler = std::exchange(handler_, nullptr);
  }
  if (handler) handler();
}

void ForceStop::onFire(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      handler_ = std::move(handler);
      return;
    }
  }
  handler();
}

ServeShutdown::Sleep ServeShutdown::bootClock() {
  return [](std::chrono::milliseconds d, std::stop_token stop) { return platform::bootClockSleep(d, std::move(stop)); };
}

ServeShutdown::ServeShutdown(Sleep sleep) : sleep_(sleep ? std::move(sleep) : bootClock()) {}

ServeShutdown::~ServeShutdown() {
  workStop_.request_stop();
  deadlineStop_.request_stop();
  if (work_.joinable()) work_.join();
  if (deadline_.joinable()) deadline_.join();
}

void ServeShutdown::finish(bool answer) {
  {
    std::lock_guard lock(mutex_);
    if (answer_) return;
    answer_ = answer;
  }
  answered_.notify_all();
}

bool ServeShutdown::run(std::chrono::milliseconds deadline, ForceStop& force, Log log, Work work) {
  work_ = std::thread([this, work = std::move(work), stop = workStop_.get_token()] {
    try {
      work(stop);
    } catch (...) {
      // The stop work reports its own failures; nothing it throws may end the process here.
    }
    finish(true);
    deadlineStop_.request_stop();
  });
  deadline_ = std::thread([this, deadline, log, stop = deadlineStop_.get_token()] {
    if (!sleep_(deadline, stop) || stop.stop_requested()) return;
    log(std::string(deadlineLine));
    finish(false);
    workStop_.request_stop();
  });
  force.onFire([this, log] {
    log(std::string(secondSignalLine));
    finish(false);
    workStop_.request_stop();
  });
  std::unique_lock lock(mutex_);
  answered_.wait(lock, [&] { return answer_.has_value(); });
  return *answer_;
}

void ServeShutdown::stopActiveRuns(RunControlling& runs, const std::function<std::int64_t()>& startsInFlight,
                                   const Log& log, const Sleep& sleep, std::stop_token stop) {
  int round = 0;
  while (round < rounds) {
    std::vector<RunID> active;
    try {
      active = runs.activeRuns();
    } catch (...) {
      return;  // nothing known to stop; the stop goes on with the listener and the services
    }
    if (active.empty()) {
      if (startsInFlight() == 0) return;
      sleep(std::chrono::milliseconds(10), stop);
      if (stop.stop_requested()) return;
      continue;
    }
    ++round;
    std::vector<std::thread> stops;
    stops.reserve(active.size());
    for (const RunID& id : active) {
      stops.emplace_back([&runs, &log, id] {
        try {
          runs.stop(id);
        } catch (const NimbarError& e) {
          log("The run " + id.rawValue() + " could not be stopped: " + e.message());
        } catch (const std::exception& e) {
          log("The run " + id.rawValue() + " could not be stopped: " + e.what());
        }
      });
    }
    for (auto& t : stops) t.join();
  }
}

}  // namespace nimbar::daemon

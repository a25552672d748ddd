// The end of serve mode: a one-shot trigger for a second stop signal, and the bounded stop that
// runs the stop work against a deadline and that trigger. The stop work runs on a thread of its
// own, so the deadline or a second signal can end the wait while the work still runs; it is told
// to stop through its stop token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "daemon/nimbard/services/service_interfaces.h"

namespace nimbar::daemon {

// Fired by a second stop signal; the handler runs once, on the firing thread or at registration.
class ForceStop {
 public:
  void fire();
  void onFire(std::function<void()> handler);

 private:
  std::mutex mutex_;
  bool fired_ = false;
  std::function<void()> handler_;
};

class ServeShutdown {
 public:
  static constexpr int rounds = 5;
  using Log = std::function<void(const std::string&)>;
  // Waits the duration on the boot clock; false when the token asked to stop first.
  using Sleep = std::function<bool(std::chrono::milliseconds, std::stop_token)>;
  using Work = std::function<void(std::stop_token)>;

  static constexpr std::string_view deadlineLine = "The stop took longer than the deadline. The daemon exits now.";
  static constexpr std::string_view secondSignalLine = "A second signal arrived during the stop. The daemon exits now.";

  explicit ServeShutdown(Sleep sleep = {});
  // Asks the work and the deadline to stop and joins both: a cut-short stop that returns here
  // waits for its work, so only a process that exits without returning leaves it running.
  ~ServeShutdown();
  ServeShutdown(const ServeShutdown&) = delete;
  ServeShutdown& operator=(const ServeShutdown&) = delete;

  // True when the work finished; false when the deadline or the force stop came first (the work
  // is then asked to stop). Call once.
  bool run(std::chrono::milliseconds deadline, ForceStop& force, Log log, Work work);

  // Stops the active runs in at most `rounds` rounds, each stopping every listed run at once;
  // while no run is active but starts are in flight, looks again every 10 ms until they land or
  // the token asks to stop. Never throws.
  static void stopActiveRuns(RunControlling& runs, const std::function<std::int64_t()>& startsInFlight, const Log& log,
                             const Sleep& sleep, std::stop_token stop);

  static Sleep bootClock();

 private:
  void finish(bool answer);

  Sleep sleep_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<bool> answer_;
  std::stop_source workStop_, deadlineStop_;
  std::thread work_, deadline_;
};

}  // namespace nimbar::daemon

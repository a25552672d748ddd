// The daemon-wide gate between the API and the stop: once the stop has begun, calls that would
// start or change work are refused, and run starts admitted before are counted so the stop can
// wait for them to reach the run coordinator.
#pragma once

#include <cstdint>
#include <mutex>

namespace nimbar::daemon {

class ServeState {
 public:
  bool isStopping() const;
  std::int64_t startsInFlight() const;
  // Once true, never false again.
  void beginStop();
  // False (and nothing counted) while stopping; else counts one start.
  bool beginStart();
  // Never below zero.
  void endStart();

 private:
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::int64_t starts_ = 0;
};

}  // namespace nimbar::daemon

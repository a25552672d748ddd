// The interface through which the VM manager runs one VM, whatever runs it: start, forced stop,
// pause and resume, the guest connector, and one report of how the VM came to a stop.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "daemon/nimbard/guestlink/guest_connector.h"
#include "daemon/nimbard/vm/linux_config.h"

namespace nimbar::daemon {

struct VMDriverStop {
  enum class Kind { guestStopped, error, forced };
  Kind kind = Kind::forced;
  std::string text;  // error: what stopped the VM

  static VMDriverStop guestStopped() { return {Kind::guestStopped, {}}; }
  static VMDriverStop error(std::string text) { return {Kind::error, std::move(text)}; }
  static VMDriverStop forced() { return {Kind::forced, {}}; }
  bool operator==(const VMDriverStop&) const = default;
};

// Every operation throws NimbarError (internal) "The VM could not <start|stop|pause|resume>: "
// and the reason.
class VMDriver {
 public:
  virtual ~VMDriver() = default;
  virtual std::shared_ptr<GuestConnector> connector() const = 0;
  virtual asio::awaitable<void> start() = 0;
  virtual asio::awaitable<void> stop() = 0;
  virtual asio::awaitable<void> pause() = 0;
  virtual asio::awaitable<void> resume() = 0;
};

// Called at most once per driver, from any thread, with the first stop.
using VMStopCallback = std::function<void(const VMDriverStop&)>;

class VMDriverFactory {
 public:
  virtual ~VMDriverFactory() = default;
  // Throws NimbarError.
  virtual std::shared_ptr<VMDriver> makeDriver(const LinuxVMConfiguration& configuration, VMStopCallback onStop) = 0;
};

}  // namespace nimbar::daemon

// The live VM driver: one QEMU per VM, controlled over QMP on a socketpair. It is made without
// spawning anything; start() spawns QEMU paused (-S), takes the greeting and capabilities, then
// continues the machine. Everything runs on the driver's own strand.
//
// Stop reports (at most one, the first): `guestStopped` when QEMU exits after a SHUTDOWN the guest
// asked for (a guest reboot counts too: QEMU runs with -no-reboot); `error` for any other exit
// and for GUEST_PANICKED; `forced` after stop(), once QEMU has been collected.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/nimbard/vm/host_facts.h"
#include "daemon/nimbard/vm/qemu_command_line.h"
#include "daemon/nimbard/vm/vm_driver.h"
#include "platform/qemu/qemu_process.h"
#include "platform/qemu/qmp_client.h"

namespace nimbar::daemon {

struct QemuDriverOptions {
  // QEMU must greet and answer within this time, or the start fails.
  std::chrono::milliseconds answerLimit{10'000};
  // After quit, QEMU is killed when it has not ended within this time.
  std::chrono::milliseconds quitLimit{3'000};
  // Where QEMU's pid files go (the daemon's runtime folder); empty: none.
  std::filesystem::path runtimeFolder;
};

class QemuVMDriver final : public VMDriver, public std::enable_shared_from_this<QemuVMDriver> {
 public:
  // Throws NimbarError internal "The VM has no virtio socket device." when the configuration has
  // no guest-link port first among its socket devices, and the socket errors.
  static std::shared_ptr<QemuVMDriver> make(asio::any_io_executor executor, const HostFacts& facts,
                                            const LinuxVMConfiguration& configuration, VMStopCallback onStop,
                                            const MakeGuestConnector& makeConnector, QemuDriverOptions options = {});
  ~QemuVMDriver() override;

  std::shared_ptr<GuestConnector> connector() const override { return connector_; }
  asio::awaitable<void> start() override;
  asio::awaitable<void> stop() override;
  asio::awaitable<void> pause() override;
  asio::awaitable<void> resume() override;

  // The QEMU arguments and descriptor table it starts with (for inspection and tests).
  const QemuLaunch& launch() const noexcept { return launch_; }
  // Sends a QMP command to the running QEMU and returns its answer's JSON (tests, diagnostics).
  asio::awaitable<std::string> query(std::string command, std::string argumentsJSON = {});

  QemuVMDriver(asio::any_io_executor executor, QemuDriverOptions options, VMStopCallback onStop);

 private:
  enum class Work { start, stop, command };
  static asio::awaitable<void> onStrand(std::shared_ptr<QemuVMDriver> self, Work work, std::string name = {},
                                        std::string command = {});
  static asio::awaitable<std::string> queryOnStrand(std::shared_ptr<QemuVMDriver> self, std::string command,
                                                    std::string argumentsJSON);
  asio::awaitable<void> startHere();
  asio::awaitable<void> stopHere();
  asio::awaitable<void> commandHere(std::string name, std::string command);
  asio::awaitable<void> watchExit(std::shared_ptr<platform::QemuProcess> process);
  // Kills QEMU (when there is one) and waits until it has been collected.
  asio::awaitable<void> killAndCollect();
  void onEvent(const platform::QmpMessage& message);
  void report(const VMDriverStop& stop);
  std::string whyEnded() const;

  asio::strand<asio::any_io_executor> strand_;
  const QemuDriverOptions options_;
  const VMStopCallback onStop_;
  VMConfiguration configuration_;  // keeps the disk and store descriptors open until the spawn
  std::filesystem::path program_;
  QemuLaunch launch_;
  std::string name_;  // for the pid file
  UniqueFd qmpOurs_, qmpTheirs_, guestLinkTheirs_;
  std::shared_ptr<GuestLinkConnector> connector_;

  // The strand's alone:
  std::shared_ptr<platform::QemuProcess> process_;
  std::unique_ptr<platform::QmpClient> qmp_;
  bool startBegun_ = false;
  bool running_ = false;    // cont succeeded
  bool stopping_ = false;   // stop() was called
  bool guestShutdown_ = false;
  bool exitSeen_ = false;   // QEMU has ended and been collected

  std::mutex reportLock_;
  bool reported_ = false;
};

class QemuDriverFactory final : public VMDriverFactory {
 public:
  QemuDriverFactory(asio::any_io_executor executor, HostFacts facts, MakeGuestConnector makeConnector,
                    QemuDriverOptions options = {});
  std::shared_ptr<VMDriver> makeDriver(const LinuxVMConfiguration& configuration, VMStopCallback onStop) override;

 private:
  asio::any_io_executor executor_;
  HostFacts facts_;
  MakeGuestConnector makeConnector_;
  QemuDriverOptions options_;
};

}  // namespace nimbar::daemon

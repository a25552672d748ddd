#include "daemon/nimbard/vm/qemu_vm_driver.h"

#include <signal.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <variant>

#include "kit/async/race.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

namespace {

[[noreturn]] void fail(std::string_view operation, const std::string& reason) {
  throw NimbarError(NimbarError::Code::internal, "The VM could not " + std::string(operation) + ": " + reason);
}

std::pair<UniqueFd, UniqueFd> streamPair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw NimbarError(NimbarError::Code::internal,
                      std::string("Nimbar could not create the VM's control sockets: ") + std::strerror(errno) + ".");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// The work's result, or none when the limit passed first (the work is then cancelled).
template <class T>
asio::awaitable<bool> within(asio::awaitable<T> work, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  const auto winner = co_await async::race(std::move(work), timer.async_wait(asio::use_awaitable));
  co_return winner.index() == 0;
}

std::string secondsText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 != 0) return std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100) + " seconds";
  return ms == 1000 ? std::string("1 second") : std::to_string(ms / 1000) + " seconds";
}

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace

// The public operations run their work on the strand through these: coroutine parameters keep
// the driver alive (g++ 12 destroys the captures of a lambda handed to co_spawn twice).
asio::awaitable<void> QemuVMDriver::onStrand(std::shared_ptr<QemuVMDriver> self, Work work, std::string name,
                                             std::string command) {
  switch (work) {
    case Work::start: co_await self->startHere(); break;
    case Work::stop: co_await self->stopHere(); break;
    case Work::command: co_await self->commandHere(std::move(name), std::move(command)); break;
  }
}

asio::awaitable<std::string> QemuVMDriver::queryOnStrand(std::shared_ptr<QemuVMDriver> self, std::string command,
                                                         std::string argumentsJSON) {
  if (!self->qmp_) fail("answer", "QEMU is not running.");
  co_return co_await self->qmp_->execute(std::move(command), std::move(argumentsJSON));
}

QemuVMDriver::QemuVMDriver(asio::any_io_executor executor, QemuDriverOptions options, VMStopCallback onStop)
    : strand_(asio::make_strand(executor)), options_(std::move(options)), onStop_(std::move(onStop)) {}

std::shared_ptr<QemuVMDriver> QemuVMDriver::make(asio::any_io_executor executor, const HostFacts& facts,
                                                 const LinuxVMConfiguration& configuration, VMStopCallback onStop,
                                                 const MakeGuestConnector& makeConnector, QemuDriverOptions options) {
  const auto& sockets = configuration.configuration.socketDevices;
  if (sockets.empty() || !std::holds_alternative<GuestLinkPort>(sockets.front()))
    throw NimbarError(NimbarError::Code::internal, "The VM has no virtio socket device.");
  auto driver = std::make_shared<QemuVMDriver>(std::move(executor), std::move(options), std::move(onStop));
  driver->configuration_ = configuration.configuration;
  auto [qmpOurs, qmpTheirs] = streamPair();
  auto [linkOurs, linkTheirs] = streamPair();
  // Shares go over 9p for now: the driver starts no virtiofsd of its own yet.
  HostFacts launchFacts = facts;
  launchFacts.virtiofsd.reset();
  driver->launch_ =
      qemuLaunch(configuration.configuration, launchFacts, QemuChannels{qmpTheirs.get(), linkTheirs.get(), {}});
  driver->program_ = facts.qemuBinary;
  driver->name_ = hexOf(configuration.machineIdentifier);
  driver->qmpOurs_ = std::move(qmpOurs);
  driver->qmpTheirs_ = std::move(qmpTheirs);
  driver->guestLinkTheirs_ = std::move(linkTheirs);
  if (makeConnector) driver->connector_ = makeConnector(std::move(linkOurs));
  return driver;
}

QemuVMDriver::~QemuVMDriver() {
  // A watcher may still hold the process; QEMU must not outlive its driver.
  if (process_) process_->signal(SIGKILL);
}

void QemuVMDriver::report(const VMDriverStop& stop) {
  {
    std::lock_guard hold(reportLock_);
    if (reported_) return;
    reported_ = true;
  }
  if (onStop_) onStop_(stop);
}

std::string QemuVMDriver::whyEnded() const {
  if (!process_) return "QEMU did not start.";
  std::string line = process_->lastStderrLine();
  if (!line.empty()) return line;
  if (const auto code = process_->exitCode()) return "QEMU ended with status " + std::to_string(*code) + ".";
  return "QEMU closed its control connection.";
}

void QemuVMDriver::onEvent(const platform::QmpMessage& message) {
  if (message.event == "SHUTDOWN") {
    // A guest power-off, or a reboot, which -no-reboot turns into the end.
    if (message.guest.value_or(false)) guestShutdown_ = true;
  } else if (message.event == "GUEST_PANICKED") {
    report(VMDriverStop::error("The guest kernel panicked."));
  } else if (message.event == "VSERPORT_CHANGE" && message.portID == guestLinkPortID) {
    if (connector_) connector_->guestPortChanged(message.open.value_or(false));
  }
}

asio::awaitable<void> QemuVMDriver::watchExit(std::shared_ptr<platform::QemuProcess> process) {
  const std::weak_ptr<QemuVMDriver> weak = weak_from_this();
  try {
    co_await process->exited();
  } catch (const std::system_error&) {
    co_return;
  }
  const auto self = weak.lock();
  if (!self || self->process_ != process) co_return;
  self->exitSeen_ = true;
  if (!self->running_ || self->stopping_) co_return;
  self->report(self->guestShutdown_ ? VMDriverStop::guestStopped() : VMDriverStop::error(self->whyEnded()));
}

asio::awaitable<void> QemuVMDriver::killAndCollect() {
  if (!process_) co_return;
  const auto process = process_;
  process->signal(SIGKILL);
  co_await process->exited();
  if (qmp_) qmp_->close();
}

asio::awaitable<void> QemuVMDriver::start() {
  co_await asio::co_spawn(strand_, onStrand(shared_from_this(), Work::start), asio::use_awaitable);
}

asio::awaitable<void> QemuVMDriver::startHere() {
  if (startBegun_) fail("start", "it was started before.");
  if (stopping_) fail("start", "the VM was stopped.");
  startBegun_ = true;
  platform::QemuProcessOptions options;
  options.program = program_;
  options.arguments = launch_.arguments;
  for (const auto& handed : launch_.descriptors) options.descriptors.push_back({handed.parentFd, handed.childFd});
  if (!options_.runtimeFolder.empty()) options.pidFile = options_.runtimeFolder / ("qemu-" + name_ + ".pid");
  try {
    process_ = std::make_shared<platform::QemuProcess>(strand_, options);
  } catch (const std::exception& e) {
    fail("start", std::string("QEMU could not be started: ") + e.what() + ".");
  }
  // QEMU holds its own copies now.
  qmpTheirs_.reset();
  guestLinkTheirs_.reset();
  asio::co_spawn(strand_, watchExit(process_), asio::detached);
  const std::weak_ptr<QemuVMDriver> weak = weak_from_this();
  qmp_ = std::make_unique<platform::QmpClient>(
      strand_, std::move(qmpOurs_),
      [weak](const platform::QmpMessage& m) {
        if (auto self = weak.lock()) self->onEvent(m);
      },
      nullptr);

  std::string failure;
  bool continued = false;
  try {
    if (!co_await within(qmp_->handshake(), options_.answerLimit)) {
      failure = "QEMU did not answer within " + secondsText(options_.answerLimit) + ".";
    } else if (!co_await within(qmp_->execute("cont"), options_.answerLimit)) {
      failure = "QEMU did not continue the machine within " + secondsText(options_.answerLimit) + ".";
    } else {
      continued = true;
    }
  } catch (const platform::QmpError& e) {
    // A lost connection means QEMU ended: its own last words say why.
    if (!e.connectionLost()) failure = e.what();
  }
  if (continued && !stopping_) {
    running_ = true;
    // QEMU may have ended before its answer to cont was read: the watcher left the report here.
    if (exitSeen_) report(guestShutdown_ ? VMDriverStop::guestStopped() : VMDriverStop::error(whyEnded()));
    co_return;
  }
  // QEMU is never left behind by a failed start.
  co_await killAndCollect();
  if (stopping_) fail("start", "the VM was stopped.");
  fail("start", failure.empty() ? whyEnded() : failure);
}

asio::awaitable<void> QemuVMDriver::stop() {
  co_await asio::co_spawn(strand_, onStrand(shared_from_this(), Work::stop), asio::use_awaitable);
}

asio::awaitable<void> QemuVMDriver::stopHere() {
  stopping_ = true;
  if (process_ && running_ && !process_->exitCode()) {
    // Ask QEMU to quit, and kill it when it has not ended within the limit.
    const auto process = process_;
    auto quitAndEnd = [](platform::QmpClient* qmp, std::shared_ptr<platform::QemuProcess> p) -> asio::awaitable<void> {
      try {
        co_await qmp->execute("quit");
      } catch (const platform::QmpError&) {
        // It may close the connection as it goes; its end is what counts.
      }
      co_await p->exited();
    };
    co_await within(quitAndEnd(qmp_.get(), process), options_.quitLimit);
  }
  // Reported only once QEMU has been collected.
  co_await killAndCollect();
  report(VMDriverStop::forced());
}

asio::awaitable<void> QemuVMDriver::pause() {
  co_await asio::co_spawn(strand_, onStrand(shared_from_this(), Work::command, "pause", "stop"), asio::use_awaitable);
}

asio::awaitable<void> QemuVMDriver::resume() {
  co_await asio::co_spawn(strand_, onStrand(shared_from_this(), Work::command, "resume", "cont"), asio::use_awaitable);
}

asio::awaitable<void> QemuVMDriver::commandHere(std::string name, std::string command) {
  if (!qmp_ || !running_) fail(name, "the VM is not running.");
  try {
    if (!co_await within(qmp_->execute(command), options_.answerLimit))
      fail(name, "QEMU did not answer within " + secondsText(options_.answerLimit) + ".");
  } catch (const platform::QmpError& e) {
    fail(name, e.what());
  }
}

asio::awaitable<std::string> QemuVMDriver::query(std::string command, std::string argumentsJSON) {
  co_return co_await asio::co_spawn(strand_, queryOnStrand(shared_from_this(), std::move(command), std::move(argumentsJSON)),
                                    asio::use_awaitable);
}

QemuDriverFactory::QemuDriverFactory(asio::any_io_executor executor, HostFacts facts, MakeGuestConnector makeConnector,
                                     QemuDriverOptions options)
    : executor_(std::move(executor)),
      facts_(std::move(facts)),
      makeConnector_(std::move(makeConnector)),
      options_(std::move(options)) {}

std::shared_ptr<VMDriver> QemuDriverFactory::makeDriver(const LinuxVMConfiguration& configuration,
                                                        VMStopCallback onStop) {
  return QemuVMDriver::make(executor_, facts_, configuration, std::move(onStop), makeConnector_, options_);
}

}  // namespace nimbar::daemon

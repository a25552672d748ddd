#include "platform/process/live_sign_in_host.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "kit/foundation/nimbar_error.h"
#include "kit/foundation/nimbar_log.h"
#include "platform/process/spawn.h"

extern char** environ;

namespace nimbar::platform {

namespace {

constexpr std::string_view kTerminalMessage = "Could not open a terminal.";
constexpr std::string_view kStartMessage = "Could not start the sign-in command.";
constexpr std::size_t kReadSize = 4096;

[[noreturn]] void fail(std::string_view message) { throw NimbarError(NimbarError::Code::internal, std::string(message)); }

winsize windowSize(std::int64_t columns, std::int64_t rows) {
  winsize ws{};
  ws.ws_row = SignInCommandLine::clampDimension(rows);
  ws.ws_col = SignInCommandLine::clampDimension(columns);
  return ws;
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::shared_ptr<LiveSignInHostProcess> LiveSignInHostProcess::start(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
    std::int64_t columns, std::int64_t rows, SignInProcessOptions options) {
  // Checked before a terminal is opened; the spawn checks them again.
  for (const auto& a : argv) {
    if (hasNul(a)) fail(kStartMessage);
  }
  for (const auto& [name, value] : environment) {
    if (name.empty() || hasNul(name) || name.find('=') != std::string::npos || hasNul(value)) fail(kStartMessage);
  }
  if (argv.empty()) fail(kStartMessage);

  // O_CLOEXEC from the first moment: no other child spawned meanwhile may inherit the terminal.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) fail(kTerminalMessage);
  std::array<char, 128> name{};
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), name.data(), name.size()) != 0)
    fail(kTerminalMessage);
  const std::string terminalPath(name.data());
  const winsize ws = windowSize(columns, rows);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) fail(kTerminalMessage);

  SpawnRequest request;
  request.program = "/usr/bin/env";
  request.arguments = argv;
  request.environment = environment;
  // The child, a new session's leader, opens the terminal as its controlling terminal and
  // inherits nothing else; it dies with the daemon.
  request.newSession = true;
  request.controllingTerminal = terminalPath;
  request.killWithParent = true;
  ChildProcess child;
  try {
    child = spawnProcess(request);
  } catch (const std::system_error&) {
    fail(kStartMessage);
  }

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (!wake || flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) fail(kStartMessage);  // `child` kills and collects

  auto process = std::make_shared<LiveSignInHostProcess>(std::move(master), std::move(child), std::move(wake),
                                                         terminalPath, options);
  process->launch();
  return process;
}

LiveSignInHostProcess::LiveSignInHostProcess(UniqueFd master, ChildProcess child, UniqueFd wake,
                                             std::string terminalPath, SignInProcessOptions options)
    : options_(options),
      pid_(child.pid()),
      terminalPath_(std::move(terminalPath)),
      child_(std::move(child)),
      wake_(std::move(wake)),
      master_(std::move(master)) {}

void LiveSignInHostProcess::launch() {
  try {
    reaper_ = std::thread([this] { reapLoop(); });
    reader_ = std::thread([this] { readLoop(); });
  } catch (const std::system_error&) {
    // The destructor (run as the caller's handle goes) stops and collects whatever did start.
    fail(kStartMessage);
  }
}

LiveSignInHostProcess::~LiveSignInHostProcess() {
  // Nobody can reach the command any more: stop it, as terminate() does (the reaper kills it
  // after the grace time), and wait for both threads, which only ever use this object.
  terminate();
  if (reader_.joinable()) {
    reader_.join();
  } else {
    std::lock_guard lock(lock_);
    endOutputLocked();
  }
  if (reaper_.joinable()) {
    reaper_.join();
  } else {
    killAndReap();
  }
}

void LiveSignInHostProcess::killAndReap() noexcept {
  child_.signal(SIGKILL);
  child_.wait();
}

void LiveSignInHostProcess::readLoop() {
  std::array<std::byte, kReadSize> buffer{};
  const int master = master_.get();  // only this thread closes it
  for (;;) {
    {
      std::lock_guard lock(lock_);
      if (closing_) break;
    }
    std::array<pollfd, 2> fds{pollfd{master, POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) continue;  // terminate(): seen at the top
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = ::read(master, buffer.data(), buffer.size());
      if (n > 0) {
        Secret chunk(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
        wipeMemory(buffer.data(), static_cast<std::size_t>(n));
        std::unique_lock lock(lock_);
        // Bounded: while the reader is full the command waits on its terminal.
        outputChanged_.wait(lock, [&] { return closing_ || bufferedBytes_ < options_.maxBufferedBytes; });
        if (closing_) break;
        bufferedBytes_ += chunk.size();
        chunks_.push_back(std::move(chunk));
        outputChanged_.notify_all();
        continue;
      }
      if (n == 0) break;
      if (errno == EAGAIN || errno == EINTR) continue;
      break;  // EIO: every holder of the terminal's child side has gone
    }
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
  }
  wipeMemory(buffer.data(), buffer.size());
  // A send in progress is writing to the terminal: it ends within its stall limit (at once when
  // terminating or when the terminal hung up), and only then may the descriptor close.
  std::lock_guard sending(sendLock_);
  std::lock_guard lock(lock_);
  endOutputLocked();
}

void LiveSignInHostProcess::endOutputLocked() {
  if (masterOpen_) {
    master_.reset();
    masterOpen_ = false;
  }
  outputEnded_ = true;
  outputChanged_.notify_all();
}

void LiveSignInHostProcess::reapLoop() {
  std::optional<Clock::time_point> killAt;
  bool killed = false;
  for (;;) {
    int timeout = -1;
    if (killAt && !killed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*killAt - Clock::now()).count();
      if (left <= 0) {
        child_.signal(SIGKILL);
        killed = true;
      } else {
        timeout = static_cast<int>(std::min<std::int64_t>(left, 60'000));
      }
    }
    std::array<pollfd, 2> fds{pollfd{child_.pidfd(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
    // Once the kill time is known the wake descriptor has done its job (it stays readable).
    const nfds_t count = killAt ? 1 : 2;
    const int ready = ::poll(fds.data(), count, killed ? -1 : timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) break;
    if (count == 2 && fds[1].revents != 0) killAt = Clock::now() + options_.terminateGrace;
  }

  const std::int32_t code = child_.wait();
  std::lock_guard lock(lock_);
  exitCode_ = code;
  exited_.notify_all();
}

std::optional<Secret> LiveSignInHostProcess::nextOutput(Clock::time_point deadline) {
  std::unique_lock lock(lock_);
  outputChanged_.wait_until(lock, deadline, [&] { return !chunks_.empty() || outputEnded_; });
  if (chunks_.empty()) return std::nullopt;
  Secret chunk = std::move(chunks_.front());
  chunks_.pop_front();
  bufferedBytes_ -= chunk.size();
  outputChanged_.notify_all();
  return chunk;
}

bool LiveSignInHostProcess::outputEnded() const {
  std::lock_guard lock(lock_);
  return outputEnded_ && chunks_.empty();
}

std::size_t LiveSignInHostProcess::send(std::span<const std::byte> bytes) {
  std::string_view stopped;
  const std::size_t written = writeToTerminal(bytes, stopped);
  if (written < bytes.size()) {
    // Keyboard input may hold a secret: the line carries only counts.
    NimbarLog::logger("signin").write(log::Level::defaultLevel, "Sign-in input was not all sent",
                                      {{"written", std::to_string(written)},
                                       {"requested", std::to_string(bytes.size())},
                                       {"reason", std::string(stopped)}});
  }
  return written;
}

std::size_t LiveSignInHostProcess::writeToTerminal(std::span<const std::byte> bytes, std::string_view& stopped) {
  std::lock_guard sending(sendLock_);
  int master = -1;
  {
    std::lock_guard lock(lock_);
    if (masterOpen_ && !closing_) master = master_.get();
  }
  if (master < 0) {
    stopped = "the terminal is closed";
    return 0;
  }
  std::size_t written = 0;
  auto stallEnd = Clock::now() + options_.sendStallLimit;
  while (written < bytes.size()) {
    const ssize_t n = ::write(master, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      stallEnd = Clock::now() + options_.sendStallLimit;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) {
      stopped = "the terminal refused the write";
      break;
    }
    // The command has not taken what it was sent: wait for room, for terminate() or for the
    // stall limit, whichever comes first.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(stallEnd - Clock::now()).count();
    if (left <= 0) {
      stopped = "the command took no input";
      break;
    }
    std::array<pollfd, 2> fds{pollfd{master, POLLOUT, 0}, pollfd{wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(left, 60'000)));
    if (ready < 0 && errno != EINTR) {
      stopped = "the terminal could not be polled";
      break;
    }
    if (ready > 0 && fds[1].revents != 0) {
      stopped = "the command is being terminated";
      break;
    }
    if (ready > 0 && (fds[0].revents & POLLOUT) == 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      stopped = "the terminal hung up";
      break;
    }
  }
  return written;
}

void LiveSignInHostProcess::resize(std::int64_t columns, std::int64_t rows) {
  std::lock_guard lock(lock_);
  if (!masterOpen_ || closing_) return;
  const winsize ws = windowSize(columns, rows);
  ::ioctl(master_.get(), TIOCSWINSZ, &ws);  // a failed resize leaves the old size: nothing to do
}

void LiveSignInHostProcess::terminate() {
  std::lock_guard lock(lock_);
  if (closing_) return;
  closing_ = true;
  // Through the pidfd: once collected, the signal fails instead of reaching a reused pid.
  if (!exitCode_) child_.signal(SIGTERM);
  const std::uint64_t one = 1;
  // Wakes the read loop and starts the reaper's kill timer; an eventfd write of 1 cannot fail here.
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  outputChanged_.notify_all();
}

std::optional<std::int32_t> LiveSignInHostProcess::waitForExit(Clock::time_point deadline) {
  std::unique_lock lock(lock_);
  exited_.wait_until(lock, deadline, [&] { return exitCode_.has_value(); });
  return exitCode_;
}

namespace {
std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::string userHome() {
  if (const char* home = ::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::array<char, 4096> buffer{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return "/";
}
}  // namespace

LiveSignInHostCommand::LiveSignInHostCommand() : LiveSignInHostCommand(processEnvironment(), userHome()) {}

LiveSignInHostCommand::LiveSignInHostCommand(std::map<std::string, std::string> environment, std::string home,
                                             SignInProcessOptions options)
    : baseEnvironment_(std::move(environment)), home_(std::move(home)), options_(options) {}

std::map<std::string, std::string> LiveSignInHostCommand::commandEnvironment() const {
  return SignInCommandLine::environment(baseEnvironment_, home_);
}

std::shared_ptr<SignInHostProcess> LiveSignInHostCommand::start(const std::vector<std::string>& argv,
                                                                std::int64_t columns, std::int64_t rows) {
  SignInCommandLine::check(argv);
  std::vector<std::string> full{"env"};
  full.insert(full.end(), argv.begin(), argv.end());
  return LiveSignInHostProcess::start(full, commandEnvironment(), columns, rows, options_);
}

}  // namespace nimbar::platform

// One running QEMU, owned: started with the one spawn routine (clean signal state, only the
// handed descriptors, a pidfd, killed when the daemon dies), its standard error drained into a
// bounded ring of its last lines, its pid and start time in a pid file for the recovery of a
// daemon that crashed. Every wait and signal goes through the pidfd. Dropping it kills QEMU; QEMU
// is collected as soon as it has ended (or, at the latest, when the last waiter lets go).
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/spawn.h"

namespace nimbar::platform {

struct QemuProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // without the program name
  std::vector<SpawnRequest::Descriptor> descriptors;
  // Written as "<pid> <start time in clock ticks after boot>\n"; removed once QEMU is collected.
  // Empty: no pid file.
  std::filesystem::path pidFile;
  std::size_t stderrLines = 32;
  std::size_t stderrLineBytes = 4096;
};

class QemuProcess {
 public:
  // Throws std::system_error when QEMU cannot be started (nothing is left running).
  QemuProcess(asio::any_io_executor executor, QemuProcessOptions options);
  ~QemuProcess();
  QemuProcess(const QemuProcess&) = delete;
  QemuProcess& operator=(const QemuProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Through the pidfd; false once QEMU was collected.
  bool signal(int signal) const;
  // Waits until QEMU has ended and been collected; its exit code (128 + signal when killed).
  // Cancellable (std::system_error with asio::error::operation_aborted).
  asio::awaitable<std::int32_t> exited() const;
  std::optional<std::int32_t> exitCode() const;
  // The last lines QEMU wrote to standard error, oldest first; the last non-empty one alone.
  std::vector<std::string> stderrLines() const;
  std::string lastStderrLine() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  pid_t pid_ = -1;
};

// The start time (field 22 of /proc/<pid>/stat) that tells this process from a later one with
// the same pid; none when the process is gone.
std::optional<std::uint64_t> processStartTime(pid_t pid);

}  // namespace nimbar::platform

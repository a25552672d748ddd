// The seam between the sign-in capture and the program that runs an agent's sign-in command on
// this computer in a pseudo-terminal. The live implementation is in platform/process; a fake for
// tests is in fake_sign_in_host.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/access/secret.h"

namespace nimbar {

// One started sign-in command, shared by the tasks that read, write and wait on it.
class SignInHostProcess {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~SignInHostProcess() = default;

  // The next chunk of terminal output (never empty), in order. None once the stream has ended
  // (the terminal closed or the process is being terminated), or when `deadline` passes first.
  // Chunks may hold a token: they wipe themselves when dropped.
  virtual std::optional<Secret> nextOutput(Clock::time_point deadline = Clock::time_point::max()) = 0;
  // True once the output stream has ended and every chunk has been taken.
  virtual bool outputEnded() const = 0;
  // Writes `bytes` to the command's terminal and returns how many were written. Fewer than given
  // (a short write) when the terminal has closed, the process is being terminated, or the
  // command took no input for a while; callers that must know check the count.
  virtual std::size_t send(std::span<const std::byte> bytes) = 0;
  virtual void resize(std::int64_t columns, std::int64_t rows) = 0;
  // Asks the command to stop; never signals a process that has already been collected.
  virtual void terminate() = 0;
  // The exit code: the exit status, or 128 plus the signal that ended it. None when `deadline`
  // passes first.
  virtual std::optional<std::int32_t> waitForExit(Clock::time_point deadline = Clock::time_point::max()) = 0;
};

class SignInHostCommand {
 public:
  virtual ~SignInHostCommand() = default;
  // Throws NimbarError: configInvalid for a refused command line, internal when it cannot start.
  virtual std::shared_ptr<SignInHostProcess> start(const std::vector<std::string>& argv, std::int64_t columns,
                                                   std::int64_t rows) = 0;
};

namespace SignInCommandLine {

inline constexpr std::string_view invalidMessage = "The sign-in command is not valid.";
inline constexpr std::string_view defaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// The curated environment the command runs with: a few named variables and the LC_ ones from
// `base`, HOME, TERM, and a PATH of absolute folders with the usual install places appended.
std::map<std::string, std::string> environment(const std::map<std::string, std::string>& base,
                                               std::string_view home);

// Throws NimbarError configInvalid with `invalidMessage` when the command line is refused: the
// program must be a bare name that `env` looks up in PATH, and no argument may hold a NUL.
void check(const std::vector<std::string>& argv);

// Clamps a terminal dimension into 0..65535.
std::uint16_t clampDimension(std::int64_t value);

}  // namespace SignInCommandLine

}  // namespace nimbar

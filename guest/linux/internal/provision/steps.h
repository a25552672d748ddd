// The step runner of a build: one provisioning step's script run as root by bash in a process
// group of its own, its standard output and error passed on as they come, its time limit
// enforced, and everything it started killed when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/task/context.h"

namespace nimbar {
struct ProvisionStep;
}

namespace nimbar::guest::provision {

using Environment = std::map<std::string, std::string>;

// The environment every step starts from.
const Environment& BaseEnvironment();
// The shell exits on the first failing command and on an unset variable; a pipeline fails when
// any of its commands fails.
inline const std::vector<std::string> ShellOptions{"-euo", "pipefail"};

inline constexpr std::chrono::milliseconds OutputGrace{2000};
inline constexpr std::size_t readChunk = 32768;
// The step could not be started.
inline constexpr int CannotStart = 127;
// The step timed out, was cancelled or did not exit normally.
inline constexpr int Killed = -1;

inline constexpr std::string_view StreamStdout = "stdout";
inline constexpr std::string_view StreamStderr = "stderr";

// Called with a stream name and a chunk, one call at a time, never after Run returned. The chunk
// is reused afterwards: copy what you keep.
using Output = std::function<void(std::string_view stream, std::string_view chunk)>;

struct Result {
  int ExitCode = 0;
  std::chrono::nanoseconds Duration{};
  bool TimedOut = false;
  bool Cancelled = false;
};

struct Runner {
  std::string Root;                // stands for "/" under Dir and ScriptDir; empty: "/"
  std::string Shell;               // empty: "/bin/bash"
  std::string Dir;                 // the step's working folder; empty: "/root"
  std::string ScriptDir;           // empty: "/var/lib/nimbar/steps"
  std::optional<Environment> Base; // absent: BaseEnvironment()
  std::chrono::nanoseconds Grace{}; // zero or less: OutputGrace

  // NAME=value, sorted by name: Base, the build's entries over it, PWD (the working folder) last.
  std::vector<std::string> environment(const Environment& build) const;
  // Runs one step; every failure shows in the result and in the output ("stderr").
  Result Run(const task::Context& ctx, const nimbar::ProvisionStep& step, const Environment& build,
             const Output& out) const;
  // Writes the step's script (0600 in a 0700 folder) and gives its path.
  result::Result<std::string> writeScript(const nimbar::ProvisionStep& step) const;

  std::string workDir() const;
  std::string scriptDir() const;
};

}  // namespace nimbar::guest::provision

// The command line of nimbar-guest: which role the process plays, chosen by its arguments, and
// the resident role (serve mode) that prepares the VM, opens the six channel listeners and serves
// the host through the guest agent service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guest/linux/cmd/nimbar-guest/channels.h"
#include "guest/linux/internal/agent/agent.h"
#include "guest/linux/internal/task/context.h"

namespace nimbar::guest::cmd {

inline constexpr std::string_view kProgramName = "nimbar-guest";
inline constexpr std::string_view kModeSocket = "/run/nimbar-guest/mode.sock";

// The version set at build time; "0.0.0" when the build sets none.
std::string_view version() noexcept;

// Writes whole lines "nimbar-guest: <text>\n" to the console under its own lock.
class Console {
 public:
  explicit Console(std::ostream& out) : out_(out) {}
  void line(std::string_view text);
  void raw(std::string_view text);

 private:
  std::ostream& out_;
  std::mutex mu_;
};

// Reads one environment variable; absent when unset.
using Getenv = std::function<std::optional<std::string>(std::string_view)>;
Getenv processEnvironment();

// What serve mode is made of; the tests replace parts.
struct Settings {
  std::vector<std::uint32_t> ports{ChannelPorts.begin(), ChannelPorts.end()};
  Bind listen;                                       // absent: no listener on this platform
  std::function<bool(const link::Conn&)> isHost;     // absent: no host check on this platform
  // Prepares the VM; gives the operation that undoes what it started.
  std::function<std::function<void()>(const task::Context&, Console&)> prepare;
  // The agent's configuration; `serving` ends serving when stopped (a test instance's power-off).
  std::function<agent::Config(Console&, const task::Context& serving)> config;
};

// Serve mode. 0 after a stop, 1 on a start-up failure.
int serve(const task::Context& stop, Settings settings, std::ostream& out, std::ostream& err);

// The settings of this machine: the guest link on its virtio port, or a test instance chosen by
// NIMBAR_GUEST_LINK_FD or NIMBAR_GUEST_UNIX_DIR (with NIMBAR_GUEST_ROOT); an error for variables
// that make no test instance.
result::Result<Settings> machineSettings(const Getenv& env);

// Runs the role that `args` (the arguments after the program name) choose; standard input and
// output of the short roles are the descriptors `in` and `outFd`. Returns the exit code: 0 done,
// 1 a failure, 2 a command line it does not know.
int run(const task::Context& stop, std::span<const std::string_view> args, std::ostream& out, std::ostream& err,
        const Getenv& env, int in = 0, int outFd = 1);

}  // namespace nimbar::guest::cmd

// The agent's hooks: `hook cap-output` shortens very long tool output, keeping its start and end,
// and `hook report-mode` sends the agent's permission mode to the guest agent's mode socket.
// Both are short processes started by the agent; they exit 0 whatever happens and write nothing
// on a failure, so a hook never disturbs the agent.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbar::guest::hook {

inline constexpr std::size_t InputBytes = 16777216;  // standard input read at most
inline constexpr std::size_t TextLimit = 32768;      // longest text left whole
inline constexpr std::size_t KeepBytes = 12288;      // kept at the start and at the end
inline constexpr std::size_t ModeBytes = 64;         // longest mode text
inline constexpr std::chrono::milliseconds modeSendWait{200};

// Standard input to its end, when it holds at most InputBytes and reads without an error.
std::optional<std::string> readInput(int fd);

// `hook cap-output`: reads the hook input from `in`, writes the answer (if any) to `out`; 0.
int CapOutput(int in, int out);
// The hook answer for an input, when something was cut.
std::optional<std::string> capOutput(std::string_view input);
// The new tool response of a shell command or an MCP tool, when anything was cut.
std::optional<std::string> capBash(std::string_view response);
std::optional<std::string> capMCP(std::string_view response);
// A text of more than TextLimit bytes as its head, a marker naming the bytes removed, and its
// tail, neither part splitting a character; nothing for a text short enough.
std::optional<std::string> Cut(std::string_view text);

// `hook report-mode`: reads the hook input from `in` and sends its permission mode to the socket
// at `socketPath`; 0.
int ReportMode(int in, const std::string& socketPath);
// The permission mode of a hook input, when it names one of the known modes exactly.
std::optional<std::string> permissionMode(std::string_view input);
// One datagram holding `mode` to the socket at `path`, within modeSendWait; errors are dropped,
// since a lost report only delays the host's view of the mode.
void sendMode(const std::string& path, std::string_view mode);

}  // namespace nimbar::guest::hook

// Names the agent session a run worked in, from the file records of the state restored into its
// VM and of the state collected from it: the one session file that changed, or of several the
// one whose last event is newest. An answer that would need a guess is no answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/nimbard/agentstate/agent_state_file.h"

namespace nimbar::agentstate {

// Event times are kept to the nanosecond, so "equal latest times" means equal to the nanosecond.
// Seconds and nanoseconds apart: years 0000 to 9999 do not fit one 64-bit count of nanoseconds.
struct SessionTime {
  std::int64_t seconds = 0;  // since 1970, UTC
  std::int32_t nanos = 0;    // 0 to 999999999
  auto operator<=>(const SessionTime&) const = default;
};

class AgentSessionFinder {
 public:
  enum class Layout : std::uint8_t { claudeProjects, codexRollouts };
  static constexpr std::size_t tailBytes = 65536;
  static constexpr std::size_t maxPathBytes = 4096;

  static std::optional<Layout> layoutNamed(std::string_view text) noexcept;
  static std::string_view textOf(Layout layout) noexcept;

  explicit AgentSessionFinder(Layout layout = Layout::claudeProjects) : layout_(layout) {}

  static std::optional<std::string> sessionIdInPath(std::string_view path, Layout layout = Layout::claudeProjects);

  void restored(const AgentStateFileHeader& header);
  void collected(const AgentStateFileHeader& header);
  void collectedBytes(std::string_view bytes);
  std::optional<std::string> sessionId();

  // A strict RFC 3339 date-time ("2024-05-01T09:07:59.123Z", fraction optional, "Z" or
  // "+HH:MM"/"-HH:MM"); nothing for anything else.
  static std::optional<SessionTime> parseTime(std::string_view text);
  // The timestamp of the last JSON line with a usable "timestamp" member.
  static std::optional<SessionTime> lastTime(std::string_view tail);

 private:
  void closeCurrent();

  const Layout layout_;
  std::mutex lock_;
  std::map<std::string, std::uint64_t> baseline_;
  std::vector<std::pair<std::string, std::optional<SessionTime>>> changed_;
  std::optional<std::string> current_;
  std::string tail_;
};

}  // namespace nimbar::agentstate

// An open, fully verified saved state handed out by the store's load, streamed into a new VM
// with `send`. The descriptor keeps the loaded file even when a later save renames over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/nimbard/agentstate/agent_state_file.h"
#include "kit/io/unique_fd.h"


namespace nimbar::agentstate {

class AgentStateSnapshot {
 public:
  AgentStateSnapshot(UniqueFd fd, AgentStateSummary summary, std::vector<std::string> persist,
                     AgentStateLimits limits, AgentStateFileID file)
      : fd_(std::move(fd)), summary_(summary), file_(file), persist_(std::move(persist)), limits_(limits) {}
  AgentStateSnapshot(AgentStateSnapshot&&) noexcept = default;
  AgentStateSnapshot& operator=(AgentStateSnapshot&&) noexcept = default;
  ~AgentStateSnapshot() = default;

  // Reads the whole file again from its first byte with every check, in pieces of at most
  // max(chunkBytes, 1) bytes.
  void send(const std::function<void(AgentStateEvent)>& emit, std::int64_t chunkBytes = 262144) const;
  void close() noexcept { fd_.reset(); }

  const AgentStateSummary& summary() const noexcept { return summary_; }
  const AgentStateFileID& file() const noexcept { return file_; }

 private:
  UniqueFd fd_;
  AgentStateSummary summary_;
  AgentStateFileID file_;
  std::vector<std::string> persist_;
  AgentStateLimits limits_;
};

struct AgentStateLoad {
  struct None {};
  struct Damaged {
    std::string warning;
  };
  std::variant<None, Damaged, AgentStateSnapshot> outcome;
};

// "Saved agent state restored: 5.37 GB, saved 2024-05-01 09:07." The zone is an IANA id
// ("Europe/Berlin"); empty means the system's current zone.
std::string bannerLine(const AgentStateSummary& summary, const std::string& timeZone = {});

}  // namespace nimbar::agentstate

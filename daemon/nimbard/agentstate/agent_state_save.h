// One new saved state written while the guest streams it. The previous "state.bin" stays as it
// is until the whole state has arrived, passed the checker and reached the disk; a save that
// fails or is dropped leaves nothing behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "daemon/nimbard/agentstate/agent_state_file.h"
#include "kit/foundation/content_hash.h"
#include "kit/io/unique_fd.h"

namespace nimbar::agentstate {

class AgentStateSave {
 public:
  enum class State : std::uint8_t { open, failed, finished };

  // Takes the agent folder; makes "state.bin.tmp-<UUID>" (0600) and holds an exclusive flock on
  // it for the save's whole life, so a leftover sweep never removes a live save.
  AgentStateSave(UniqueFd dir, AgentStateRecordChecker checker, SavedAt savedAt);
  AgentStateSave(AgentStateSave&& other) noexcept;
  AgentStateSave& operator=(AgentStateSave&&) = delete;
  AgentStateSave(const AgentStateSave&) = delete;
  ~AgentStateSave() { abandon(); }

  void file(const AgentStateFileHeader& header);
  void bytes(std::string_view data);
  AgentStateSummary finish(std::uint64_t count, std::uint64_t totalBytes);
  // Stops an unfinished save and removes its temporary; nothing after a finish.
  void abandon() noexcept;

  State state() const noexcept { return state_; }
  const std::string& temporaryName() const noexcept { return temporaryName_; }

 private:
  template <class Body>
  void step(Body&& body);
  void put(std::string_view bytes);
  void put32(std::uint32_t v);
  void put64(std::uint64_t v);
  void flush();

  UniqueFd dir_;
  UniqueFd fd_;
  std::string temporaryName_;
  AgentStateRecordChecker checker_;
  SHA256Stream hasher_;
  std::string buffer_;
  SavedAt savedAt_;
  State state_ = State::open;
};

}  // namespace nimbar::agentstate

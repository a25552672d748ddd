// The small value types a run's record is built from: its lifecycle state with the moves it may
// make, and the modes and statuses stored with it. Each leaves memory only as its raw text.
#pragma once

#include <cstdint>
#include <type_traits>

#include "kit/codec/enum_table.h"

namespace nimbar {

enum class RunState : std::uint8_t { queued, starting, running, paused, completed, failed, interrupted };

constexpr auto enumOf(std::type_identity<RunState>) {
  using enum RunState;
  return codec::enumeration<RunState>("RunState", {{queued, "queued"},
                                                   {starting, "starting"},
                                                   {running, "running"},
                                                   {paused, "paused"},
                                                   {completed, "completed"},
                                                   {failed, "failed"},
                                                   {interrupted, "interrupted"}});
}

// Whether a run in state `from` may move to `to`. Final states never move; no state moves to
// itself; `queued` is only ever an initial state.
constexpr bool canMove(RunState from, RunState to) {
  using enum RunState;
  switch (from) {
    case queued: return to == starting || to == failed || to == interrupted;
    case starting: return to == running || to == failed || to == interrupted;
    case running: return to == paused || to == completed || to == failed || to == interrupted;
    case paused: return to == running || to == completed || to == failed || to == interrupted;
    case completed:
    case failed:
    case interrupted: return false;
  }
  return false;
}

// True for the states no move leaves.
constexpr bool isFinal(RunState state) {
  return state == RunState::completed || state == RunState::failed || state == RunState::interrupted;
}

enum class FilesystemMode : std::uint8_t { isolated, direct };

constexpr auto enumOf(std::type_identity<FilesystemMode>) {
  using enum FilesystemMode;
  return codec::enumeration<FilesystemMode>("FilesystemMode", {{isolated, "isolated"}, {direct, "direct"}});
}

enum class NetworkMode : std::uint8_t { allowlist, open, blocked, agentMcp };

constexpr auto enumOf(std::type_identity<NetworkMode>) {
  using enum NetworkMode;
  return codec::enumeration<NetworkMode>(
      "NetworkMode", {{allowlist, "allowlist"}, {open, "open"}, {blocked, "blocked"}, {agentMcp, "agent-mcp"}});
}

enum class ChangeApplyMode : std::uint8_t { manual, automatic };

constexpr auto enumOf(std::type_identity<ChangeApplyMode>) {
  using enum ChangeApplyMode;
  return codec::enumeration<ChangeApplyMode>("ChangeApplyMode", {{manual, "manual"}, {automatic, "automatic"}});
}

enum class RunChangeStatus : std::uint8_t { none, pending, partial, applied, discarded, direct };

constexpr auto enumOf(std::type_identity<RunChangeStatus>) {
  using enum RunChangeStatus;
  return codec::enumeration<RunChangeStatus>("RunChangeStatus", {{none, "none"},
                                                                 {pending, "pending"},
                                                                 {partial, "partial"},
                                                                 {applied, "applied"},
                                                                 {discarded, "discarded"},
                                                                 {direct, "direct"}});
}

}  // namespace nimbar

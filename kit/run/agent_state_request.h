// The control-channel requests that start an agent-state transfer on the bulk channel, and the
// status texts with which the guest answers them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/codec/enum_table.h"
#include "kit/guest/frame.h"

namespace nimbar {

enum class AgentStateRequest : std::uint8_t { restoreState, collectState };

constexpr auto enumOf(std::type_identity<AgentStateRequest>) {
  using enum AgentStateRequest;
  return codec::enumeration<AgentStateRequest>("AgentStateRequest",
                                               {{restoreState, "restoreState"}, {collectState, "collectState"}});
}

namespace AgentStateRequests {

inline constexpr std::string_view context = "control, host to guest";

// The canonical JSON {"type":"<request>"}.
std::string payload(AgentStateRequest request);
// A JSON frame carrying `payload(request)`.
Frame frame(AgentStateRequest request);
// Reads a request; refuses another type, and any member besides "type".
AgentStateRequest decode(std::string_view payload);

}  // namespace AgentStateRequests

namespace AgentStateStatus {

inline constexpr std::string_view restored = "stateRestored";
inline constexpr std::string_view restoreFailed = "restoreFailed";
inline constexpr std::string_view restoreIncomplete = "restoreIncomplete";
inline constexpr std::string_view collected = "stateCollected";
inline constexpr std::string_view collectFailed = "collectFailed";
// A guest that refuses a state request outright answers with this text.
inline constexpr std::string_view refused = "refused";

// The only texts accepted as the answer to a state request.
inline constexpr std::array<std::string_view, 6> answers{restored, restoreFailed, restoreIncomplete,
                                                         collected, collectFailed, refused};

}  // namespace AgentStateStatus

}  // namespace nimbar

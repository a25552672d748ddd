// Control and event messages, guest side: host messages decoded strictly by kit's decoders (the
// fourteen host types and nothing else), guest messages written by kit after their checks, and
// the events channel's acknowledgements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/result/error.h"
#include "kit/guest/guest_control_message.h"
#include "kit/guest/guest_event_message.h"
#include "kit/guest/host_control_message.h"

namespace nimbar::guest::proto {

inline constexpr std::int64_t ProtocolNumber = 8;

// The two state-transfer requests; their data travels on the bulk channel.
struct CollectState {
  static constexpr std::string_view typeName = "collectState";
  bool operator==(const CollectState&) const = default;
};
struct RestoreState {
  static constexpr std::string_view typeName = "restoreState";
  bool operator==(const RestoreState&) const = default;
};

// One decoded host control message.
using HostControl = std::variant<ConfigureBuild, ProvisionStep, CleanImage, ConfigureRun, StartAgent, SignalAgent,
                                 Flush, ContextList, ContextRead, ConfigureSession, CollectManifest, Poweroff,
                                 CollectState, RestoreState>;
std::string_view typeName(const HostControl& message);

// Decodes and checks a host control payload; any other type, the guest's own included, is
// refused "unknown message type <quoted>" in the context "control, host to guest".
result::Result<HostControl> decodeHostControl(std::string_view payload);
// Takes the JSON payload first, so another frame type is refused as a frame.
result::Result<HostControl> decodeHostControlFrame(const Frame& frame);

// The complete frame of a guest message, written only after its checks pass.
result::Result<std::string> marshalFrame(const GuestControlMessage& message);
result::Result<std::string> marshalFrame(const GuestEventMessage& message);

// The sequence an acknowledgement of the events channel names (0 to 2^53 - 1).
result::Result<std::int64_t> decodeAck(std::string_view payload);
result::Result<std::int64_t> decodeAckFrame(const Frame& frame);

}  // namespace nimbar::guest::proto

// The messages the guest agent sends the daemon on the control channel. Decoding is strict and
// ordered: document, type, member names, member kinds, then the message's own checks; a hello's
// protocol number is checked before anything else about it, so a guest of another protocol is
// told apart from a broken message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/vocab/agent_modes.h"
#include "kit/codec/bytes.h"
#include "kit/codec/enum_table.h"
#include "kit/guest/frame.h"
#include "kit/guest/guest_manifest.h"
#include "kit/guest/guest_protocol.h"

namespace nimbar {

struct GuestHello {
  static constexpr std::string_view typeName = "hello";
  static constexpr std::string_view unknownInstanceId = "unknown";
  std::int64_t protocolNumber = 0;
  std::string guestVersion;
  std::string os;
  std::int64_t bootTime = 0;  // microseconds since 1970
  std::string imageId;        // empty when the image carries none
  std::string guestInstanceId = std::string(unknownInstanceId);
  std::int64_t nextAnswer = 1;
  bool operator==(const GuestHello&) const = default;
};

struct GuestStatus {
  static constexpr std::string_view typeName = "status";
  std::string state;
  bool operator==(const GuestStatus&) const = default;
};

struct GuestHeartbeat {
  static constexpr std::string_view typeName = "heartbeat";
  std::int64_t sequence = 0;
  std::int64_t time = 0;  // microseconds since 1970
  bool operator==(const GuestHeartbeat&) const = default;
};

struct StepResult {
  static constexpr std::string_view typeName = "stepResult";
  std::int64_t index = 0;
  std::int64_t exitCode = 0;
  std::int64_t durationMs = 0;
  std::int64_t lastEventSequence = 0;
  bool operator==(const StepResult&) const = default;
};

struct AgentExited {
  static constexpr std::string_view typeName = "agentExited";
  std::int64_t code = 0;
  std::int64_t signal = 0;
  bool operator==(const AgentExited&) const = default;
};

struct Flushed {
  static constexpr std::string_view typeName = "flushed";
  std::string token;
  std::int64_t frozen = 0;
  bool synced = false;
  bool operator==(const Flushed&) const = default;
};

enum class ContextStatus : std::uint8_t { ok, notFound, refused, failed };
constexpr auto enumOf(std::type_identity<ContextStatus>) {
  using enum ContextStatus;
  return codec::enumeration<ContextStatus>(
      "ContextStatus", {{ok, "ok"}, {notFound, "notFound"}, {refused, "refused"}, {failed, "failed"}});
}

struct ContextListedFile {
  std::string name;
  std::int64_t size = 0;
  bool operator==(const ContextListedFile&) const = default;
};

struct ContextListed {
  static constexpr std::string_view typeName = "contextListed";
  std::int64_t request = 0;
  ContextStatus status = ContextStatus::ok;
  std::vector<ContextListedFile> files;
  bool operator==(const ContextListed&) const = default;
};

struct ContextData {
  static constexpr std::string_view typeName = "contextData";
  std::int64_t request = 0;
  ContextStatus status = ContextStatus::ok;
  std::int64_t size = 0;
  Bytes data;
  bool truncated = false;
  bool operator==(const ContextData&) const = default;
};

struct SessionCleaned {
  static constexpr std::string_view typeName = "sessionCleaned";
  std::vector<std::string> foundFiles;
  std::optional<std::string> privilegeFault;  // absent when there is none; "" on the wire
  bool operator==(const SessionCleaned&) const = default;
};

struct GuestPermissionMode {
  static constexpr std::string_view typeName = "permissionMode";
  AgentLiveMode mode = AgentLiveMode::defaultMode;
  bool operator==(const GuestPermissionMode&) const = default;
};

struct GuestReady {
  static constexpr std::string_view typeName = "ready";
  bool operator==(const GuestReady&) const = default;
};

struct GuestControlMessage {
  using Case = std::variant<GuestHello, GuestStatus, GuestHeartbeat, StepResult, GuestManifest, AgentExited, Flushed,
                            ContextListed, ContextData, SessionCleaned, GuestPermissionMode, GuestReady>;
  static constexpr std::string_view context = "control, guest to host";

  Case message;

  std::string_view typeName() const;

  static GuestControlMessage decode(std::string_view payload, std::int64_t protocolCurrent = GuestProtocol::current);
  // Refuses a frame of any type but JSON before its payload is looked at.
  static GuestControlMessage decode(const Frame& frame, std::int64_t protocolCurrent = GuestProtocol::current);
  // The protocol number of a hello when it is present, an integer and within 1 to 65535; never
  // throws.
  static std::optional<std::int64_t> helloProtocolNumber(std::string_view payload) noexcept;

  void validate() const;
  // Canonical JSON of the message; refused (nothing written) when `validate` refuses.
  std::string payload() const;
  Frame frame() const;

  bool operator==(const GuestControlMessage&) const = default;
};

}  // namespace nimbar

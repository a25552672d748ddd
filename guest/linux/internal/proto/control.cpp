#include "guest/linux/internal/proto/control.h"

#include "kit/guest/guest_wire_error.h"
#include "kit/guest/wire_json.h"
#include "kit/run/agent_state_request.h"

namespace nimbar::guest::proto {
namespace {

HostControl flatten(HostControlMessage m) {
  return std::visit([](auto&& c) -> HostControl { return std::move(c); }, std::move(m.message));
}

HostControl fromRequest(AgentStateRequest r) {
  if (r == AgentStateRequest::collectState) return CollectState{};
  return RestoreState{};
}

}  // namespace

std::string_view typeName(const HostControl& message) {
  return std::visit([](const auto& m) -> std::string_view { return std::decay_t<decltype(m)>::typeName; }, message);
}

result::Result<HostControl> decodeHostControl(std::string_view payload) {
  try {
    return flatten(HostControlMessage::decode(payload));
  } catch (const GuestWireRefusal& first) {
    // The two state requests are kit's own family; only a type the control decoder does not know
    // is worth a second look, and the state decoder then has the last word on them.
    if (first.kind() != GuestWireRefusal::Kind::message || first.context() != HostControlMessage::context)
      return fromKit(first);
    try {
      const auto doc = WireJSON::message(payload, HostControlMessage::context);
      if (doc.type != CollectState::typeName && doc.type != RestoreState::typeName) return fromKit(first);
      return fromRequest(AgentStateRequests::decode(payload));
    } catch (const std::exception& e) {
      return fromKit(e);
    }
  } catch (const std::exception& e) {
    return fromKit(e);
  }
}

result::Result<HostControl> decodeHostControlFrame(const Frame& frame) {
  auto payload = jsonPayload(frame);
  if (!payload) return payload.error();
  return decodeHostControl(*payload);
}

result::Result<std::string> marshalFrame(const GuestControlMessage& message) {
  return guarded([&] { return std::string(asText(message.frame().encoded())); });
}

result::Result<std::string> marshalFrame(const GuestEventMessage& message) {
  return guarded([&] { return std::string(asText(message.frame().encoded())); });
}

result::Result<std::int64_t> decodeAck(std::string_view payload) {
  return guarded([&] { return EventAcknowledgement::decode(payload).sequence; });
}

result::Result<std::int64_t> decodeAckFrame(const Frame& frame) {
  auto payload = jsonPayload(frame);
  if (!payload) return payload.error();
  return decodeAck(*payload);
}

}  // namespace nimbar::guest::proto

#include "kit/run/agent_state_request.h"

#include <span>

#include "kit/foundation/json_value.h"
#include "kit/guest/wire_fields.h"
#include "kit/guest/wire_json.h"

namespace nimbar::AgentStateRequests {

std::string payload(AgentStateRequest request) {
  return WireJSON::encode(JSONValue::object({{"type", JSONValue(enumText(request))}}));
}

Frame frame(AgentStateRequest request) { return Frame(MessageFrameType::json, toBytes(payload(request))); }

AgentStateRequest decode(std::string_view text) {
  WireJSON::Message message = WireJSON::message(text, context);
  const auto request = enumFrom<AgentStateRequest>(message.type);
  if (!request) throw WireJSON::unknownType(message.type, context);
  // No member besides "type" is allowed.
  WireFields(std::move(message.members), message.type, std::span<const std::string_view>{});
  return *request;
}

}  // namespace nimbar::AgentStateRequests

#include "kit/guest/guest_event_message.h"

#include "kit/codec/base64.h"
#include "kit/guest/guest_protocol.h"
#include "kit/guest/guest_wire_message.h"
#include "kit/guest/wire_check.h"
#include "kit/guest/wire_fields.h"
#include "kit/guest/wire_json.h"

namespace nimbar {

namespace {
// The longest base64 text of one step output chunk.
constexpr std::int64_t kMaxDataText = (GuestLimits::stepOutputBytes + 2) / 3 * 4;
static_assert(kMaxDataText == 87384);
}  // namespace

std::string_view GuestEventMessage::typeName() const { return StepOutput::typeName; }

GuestEventMessage GuestEventMessage::decode(std::string_view payload) {
  WireJSON::Message doc = WireJSON::message(payload, context);
  const std::string& type = doc.type;
  WireValue::Object& members = doc.members;
  if (type != StepOutput::typeName) throw WireJSON::unknownType(type, context);
  const WireFields f(std::move(members), type, {"sequence", "index", "stream", "data"});
  StepOutput output;
  const std::string stream = f.string("stream");
  const auto parsed = enumFrom<StepOutputStream>(stream);
  if (!parsed) throw f.refusal("unknown stream " + WireJSON::quoted(stream));
  output.stream = *parsed;
  GuestEventMessage message;
  message.sequence = f.integer("sequence");
  output.index = f.integer("index");
  const WireValue& data = f.value("data");
  const std::string* text = data.asString();
  if (text == nullptr) throw f.wrongKind("data", data, "a string");
  if (static_cast<std::int64_t>(text->size()) > kMaxDataText)
    throw f.refusal("\"data\" is longer than " + std::to_string(kMaxDataText) + " characters");
  auto bytes = base64Decode(*text);
  if (!bytes) throw f.refusal("\"data\" is not canonical base64");
  output.data = std::move(*bytes);
  message.body = std::move(output);
  message.validate();
  return message;
}

GuestEventMessage GuestEventMessage::decode(const Frame& frame) {
  return decode(GuestWireMessage::jsonPayload(frame));
}

void GuestEventMessage::validate() const {
  const WireCheck c(std::string(context) + ", " + std::string(typeName()));
  c.integer(sequence, "sequence", {1, GuestLimits::maxSafeInteger});
  const StepOutput& output = std::get<StepOutput>(body);
  c.integer(output.index, "index", GuestLimits::stepIndex);
  const auto n = static_cast<std::int64_t>(output.data.size());
  if (n < 1 || n > GuestLimits::stepOutputBytes)
    c.refuse("\"data\" is " + std::to_string(n) + " bytes, outside 1 to 65536");
}

std::string GuestEventMessage::payload() const {
  validate();
  const StepOutput& output = std::get<StepOutput>(body);
  return WireJSON::encode(JSONValue::object({{"type", std::string(typeName())},
                                             {"sequence", WireJSON::integer(sequence)},
                                             {"index", WireJSON::integer(output.index)},
                                             {"stream", std::string(enumText(output.stream))},
                                             {"data", base64Encode(output.data)}}));
}

Frame GuestEventMessage::frame() const { return GuestWireMessage::jsonFrame(payload()); }

EventAcknowledgement EventAcknowledgement::decode(std::string_view payload) {
  WireJSON::Message doc = WireJSON::message(payload, context);
  const std::string& type = doc.type;
  WireValue::Object& members = doc.members;
  if (type != typeName) throw WireJSON::unknownType(type, context);
  const WireFields f(std::move(members), type, {"sequence"});
  EventAcknowledgement ack{f.integer("sequence")};
  ack.validate();
  return ack;
}

EventAcknowledgement EventAcknowledgement::decode(const Frame& frame) {
  return decode(GuestWireMessage::jsonPayload(frame));
}

void EventAcknowledgement::validate() const {
  WireCheck(std::string(context) + ", " + std::string(typeName)).integer(sequence, "sequence", GuestLimits::safeNonNegative);
}

std::string EventAcknowledgement::payload() const {
  validate();
  return WireJSON::encode(JSONValue::object({{"type", std::string(typeName)}, {"sequence", WireJSON::integer(sequence)}}));
}

Frame EventAcknowledgement::frame() const { return GuestWireMessage::jsonFrame(payload()); }

}  // namespace nimbar

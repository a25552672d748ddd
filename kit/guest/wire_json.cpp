#include "kit/guest/wire_json.h"

#include "kit/foundation/canonical_json.h"
#include "kit/guest/guest_wire_error.h"
#include "kit/guest/wire_json_parser.h"
#include "kit/vocab/quoted_text.h"

namespace nimbar::WireJSON {

std::string quoted(std::string_view text) { return quotedText(text); }

JSONValue integer(std::int64_t value) { return JSONValue(value); }

std::string encode(const JSONValue& document) { return CanonicalJSON::encode(document); }

GuestWireRefusal unknownType(std::string_view type, std::string_view context) {
  return GuestWireError::message(context, "unknown message type " + quoted(type));
}

Message message(std::string_view payload, std::string_view context) {
  WireJSONParser parser(payload, context);
  WireValue document = parser.parseDocument();
  WireValue::Object* object = document.asObject();
  if (object == nullptr)
    throw GuestWireError::message(context, "the message is " + std::string(document.kindWord()) + ", not an object");
  auto node = object->extract("type");
  if (node.empty()) throw GuestWireError::message(context, "the message has no \"type\"");
  const std::string* type = node.mapped().asString();
  if (type == nullptr)
    throw GuestWireError::message(context, "\"type\" is " + std::string(node.mapped().kindWord()) + ", not a string");
  return Message{*type, std::move(*object)};
}

}  // namespace nimbar::WireJSON

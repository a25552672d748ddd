#include "kit/xpc/xpc_envelope.h"
#include "kit/foundation/error_json.h"

namespace nimbar {

XPCReplyValues XPCEnvelope::errorReply(const NimbarError& error) {
  try {
    return XPCReplyValues{std::nullopt, encode(error)};
  } catch (const NimbarError&) {
    return XPCReplyValues{};
  }
}

NimbarError XPCEnvelope::decodeError(std::string_view errorData) {
  try {
    return decodeJSON<NimbarError>(errorData);
  } catch (const codec::DecodeError& e) {
    return decodeFailure(e.what());
  }
}

NimbarError XPCEnvelope::encodeFailure(std::string_view description) {
  return NimbarError(NimbarError::Code::internal, "Could not encode a message: " + std::string(description));
}

NimbarError XPCEnvelope::decodeFailure(std::string_view description) {
  return NimbarError(NimbarError::Code::internal, "Could not read a message: " + std::string(description));
}

NimbarError XPCEnvelope::emptyReply() {
  return NimbarError(NimbarError::Code::internal, "The daemon sent an empty reply.");
}

}  // namespace nimbar

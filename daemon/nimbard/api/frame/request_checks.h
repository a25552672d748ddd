// The bounds every call puts on what a client sends, and the shared refusals they are made of.
// Every bound is inclusive: the limit passes, one more is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/foundation/identifiers.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/xpc/xpc_envelope.h"

namespace nimbar::daemon {

namespace Limit {
inline constexpr std::size_t requestBytes = 1'048'576;
inline constexpr std::size_t textBytes = 4'194'304;
inline constexpr std::size_t pathBytes = 4096;
inline constexpr std::size_t nameBytes = 128;
inline constexpr std::size_t environmentEntries = 1024;
inline constexpr std::size_t environmentBytes = 65'536;
inline constexpr std::size_t allowRules = 4096;
inline constexpr std::int64_t terminalSide = 10000;
inline constexpr std::int64_t cpus = 256;
inline constexpr std::int64_t page = 500;
inline constexpr std::int64_t logOffset = 1'099'511'627'776;
inline constexpr std::size_t credentialRequestBytes = 65'536;
inline constexpr std::size_t allowRequestBytes = 65'536;
}  // namespace Limit

// invalidState what + " is too large."
NimbarError tooLarge(std::string_view what);
// Throws tooLarge(what) when the text has more than `limit` UTF-8 bytes.
void check(std::string_view text, std::size_t limit, std::string_view what);
// invalidState "The request is not valid: " + what + "."
NimbarError refuse(std::string_view what);
// The run id, or notFound "The run does not exist." for anything that is not one (overlong
// texts included), so a malformed id cannot be told from a missing run.
RunID runID(std::string_view text);
// notFound "The run " + the id as the client sent it + " does not exist."
NimbarError notFound(std::string_view runIdText);

// Size first (never decoded when larger), then the envelope's decoding with its own error.
template <class T>
T decodeRequest(std::string_view data, std::size_t limit = Limit::requestBytes, std::string_view what = "The request") {
  if (data.size() > limit) throw tooLarge(what);
  return XPCEnvelope::decode<T>(data);
}

// The lenient decoding of some families: any failure is invalidState "The request is not valid."
template <class T>
T goldenRequest(std::string_view data) {
  try {
    return XPCEnvelope::decode<T>(data);
  } catch (...) {
    throw NimbarError(NimbarError::Code::invalidState, "The request is not valid.");
  }
}

}  // namespace nimbar::daemon

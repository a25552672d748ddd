// The refusal of a call that reaches the daemon after it has begun to stop. Its code also carries
// other refusals, so clients recognise it by its exact message.
#pragma once

#include <string>
#include <string_view>

#include "kit/foundation/nimbar_error.h"

namespace nimbar {

inline constexpr std::string_view daemonStoppingMessage = "The Nimbar daemon is stopping. Try again later.";

inline NimbarError daemonStopping() {
  return NimbarError(NimbarError::Code::invalidState, std::string(daemonStoppingMessage));
}

// True for an invalidState error with exactly that message, whatever its diagnostics.
inline bool isDaemonStopping(const NimbarError& error) {
  return error.code() == NimbarError::Code::invalidState && error.message() == daemonStoppingMessage;
}

}  // namespace nimbar

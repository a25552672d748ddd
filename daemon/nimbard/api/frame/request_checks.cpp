#include "daemon/nimbard/api/frame/request_checks.h"

namespace nimbar::daemon {

NimbarError tooLarge(std::string_view what) {
  return NimbarError(NimbarError::Code::invalidState, std::string(what) + " is too large.");
}

void check(std::string_view text, std::size_t limit, std::string_view what) {
  if (text.size() > limit) throw tooLarge(what);
}

NimbarError refuse(std::string_view what) {
  return NimbarError(NimbarError::Code::invalidState, "The request is not valid: " + std::string(what) + ".");
}

RunID runID(std::string_view text) {
  if (text.size() <= Limit::nameBytes) {
    if (auto id = RunID::fromRawValue(text)) return *id;
  }
  throw NimbarError(NimbarError::Code::notFound, "The run does not exist.");
}

NimbarError notFound(std::string_view runIdText) {
  return NimbarError(NimbarError::Code::notFound, "The run " + std::string(runIdText) + " does not exist.");
}

}  // namespace nimbar::daemon

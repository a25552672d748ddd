#include "kit/activity/all_events_request.h"

#include <algorithm>
#include <set>

#include "kit/unicode/utf8.h"

namespace nimbar {

namespace {

// True when `text` is valid UTF-8 of 1 to `maxBytes` bytes and holds no scalar at or below
// `lowest` nor U+007F.
bool plainText(std::string_view text, std::size_t maxBytes, char32_t lowest) {
  if (text.empty() || text.size() > maxBytes || !unicode::isValidUTF8(text)) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t s = unicode::nextScalar(text, pos);
    if (s <= lowest || s == 0x7F) return false;
  }
  return true;
}

NimbarError invalid(std::string message) { return NimbarError(NimbarError::Code::invalidState, std::move(message)); }

}  // namespace

bool AllEventsRequest::isValidId(std::string_view id) { return plainText(id, maxIdBytes, 0x1F); }

bool AllEventsRequest::isValidHost(std::string_view host) { return plainText(host, maxHostBytes, 0x20); }

std::optional<NimbarError> AllEventsRequest::violation() const {
  if (limit < 1 || limit > maxLimit) return invalid("limit must be from 1 to " + std::to_string(maxLimit) + ".");
  if (from && *from < 0) return invalid("from must not be negative.");
  if (to && *to < 0) return invalid("to must not be negative.");
  if (from && to && *to < *from) return invalid("from must not be after to.");
  if (agentId && !isValidId(*agentId)) return invalid("The agent id is not valid.");
  if (projectId && !isValidId(*projectId)) return invalid("The project id is not valid.");
  if (kinds && kinds->size() > maxKinds) return invalid("kinds may hold at most " + std::to_string(maxKinds) + " kinds.");
  if (host && !isValidHost(*host)) return invalid("The host is not valid.");
  if (cursor && (cursor->empty() || cursor->size() > maxCursorBytes)) return invalid("The cursor is not valid.");
  return std::nullopt;
}

std::optional<std::vector<EventKind>> AllEventsRequest::effectiveKinds() const {
  std::optional<std::set<EventKind>> set;
  if (kinds) set.emplace(kinds->begin(), kinds->end());
  if (networkOnly) {
    if (!set) set.emplace(networkKinds.begin(), networkKinds.end());
    std::erase_if(*set, [](EventKind k) { return std::find(networkKinds.begin(), networkKinds.end(), k) == networkKinds.end(); });
  }
  if (!set) return std::nullopt;
  std::vector<EventKind> out(set->begin(), set->end());
  std::sort(out.begin(), out.end(), [](EventKind a, EventKind b) { return enumText(a) < enumText(b); });
  return out;
}

}  // namespace nimbar

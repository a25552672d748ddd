#include "kit/activity/events_page.h"

#include <algorithm>
#include <set>

namespace nimbar {

namespace {
NimbarError invalid(std::string message) { return NimbarError(NimbarError::Code::invalidState, std::move(message)); }
}  // namespace

std::optional<NimbarError> EventsRequest::violation() const {
  if (limit < 1 || limit > maxLimit) return invalid("limit must be from 1 to " + std::to_string(maxLimit) + ".");
  if (afterId < 0) return invalid("afterId must not be negative.");
  if (tail && (*tail < 1 || *tail > maxTail)) return invalid("tail must be from 1 to " + std::to_string(maxTail) + ".");
  if (refreshIds.size() > maxRefreshIds)
    return invalid("refreshIds may hold at most " + std::to_string(maxRefreshIds) + " ids.");
  const bool negative = std::any_of(refreshIds.begin(), refreshIds.end(), [](std::int64_t id) { return id < 0; });
  if (negative || std::set<std::int64_t>(refreshIds.begin(), refreshIds.end()).size() != refreshIds.size())
    return invalid("refreshIds must be unique and not negative.");
  return std::nullopt;
}

bool EventBlobRequest::isValidName(std::string_view name) {
  if (name.empty() || name.size() > maxNameLength) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

std::optional<NimbarError> EventBlobRequest::violation() const {
  if (eventId < 1) return invalid("eventId must be 1 or more.");
  if (!isValidName(name)) return invalid("name must be 1 to " + std::to_string(maxNameLength) + " letters from A to Z.");
  return std::nullopt;
}

EventBlobReply EventBlobReply::of(std::string_view blob) {
  const bool cut = blob.size() > EventBlobRequest::maxBytes;
  return EventBlobReply{toBytes(cut ? blob.substr(0, EventBlobRequest::maxBytes) : blob), cut};
}

}  // namespace nimbar

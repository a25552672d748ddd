// The messages with which the app follows one run: a page of its events (after a cursor, or its
// newest events), the current form of events it already shows, the run's state; and one named
// blob of one event, cut to at most 4 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/activity/event.h"
#include "kit/codec/bytes.h"
#include "kit/codec/record.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/vocab/run_state.h"

namespace nimbar {

struct EventsRequest {
  static constexpr std::int64_t defaultLimit = 500;
  static constexpr std::int64_t maxLimit = 500;
  static constexpr std::int64_t maxTail = 2000;
  static constexpr std::size_t maxRefreshIds = 200;

  std::string runId;
  std::int64_t afterId = 0;
  std::int64_t limit = defaultLimit;
  std::optional<std::vector<EventKind>> kinds;  // absent: every kind
  std::optional<std::int64_t> tail;             // the newest `tail` events instead of paging
  std::vector<std::int64_t> refreshIds;

  std::optional<NimbarError> violation() const;

  bool operator==(const EventsRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<EventsRequest>) {
  return codec::record<EventsRequest>(codec::kPlainRules,
                                      codec::field("afterId", &EventsRequest::afterId),
                                      codec::field("kinds", &EventsRequest::kinds),
                                      codec::field("limit", &EventsRequest::limit),
                                      codec::field("refreshIds", &EventsRequest::refreshIds),
                                      codec::field("runId", &EventsRequest::runId),
                                      codec::field("tail", &EventsRequest::tail));
}

struct EventsPage {
  std::vector<Event> events;
  std::vector<Event> refreshed;
  std::int64_t lastId = 0;
  bool hasMore = false;
  RunState state = RunState::queued;

  bool operator==(const EventsPage&) const = default;
};

constexpr auto recordOf(std::type_identity<EventsPage>) {
  return codec::record<EventsPage>(codec::kPlainRules,
                                   codec::field("events", &EventsPage::events),
                                   codec::field("hasMore", &EventsPage::hasMore),
                                   codec::field("lastId", &EventsPage::lastId),
                                   codec::field("refreshed", &EventsPage::refreshed),
                                   codec::field("state", &EventsPage::state));
}

struct EventBlobRequest {
  static constexpr std::size_t maxBytes = 4194304;
  static constexpr std::size_t maxNameLength = 32;

  std::string runId;
  std::int64_t eventId = 0;
  std::string name;

  // 1 to 32 ASCII letters.
  static bool isValidName(std::string_view name);
  std::optional<NimbarError> violation() const;

  bool operator==(const EventBlobRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<EventBlobRequest>) {
  return codec::record<EventBlobRequest>(codec::kPlainRules,
                                         codec::field("eventId", &EventBlobRequest::eventId),
                                         codec::field("name", &EventBlobRequest::name),
                                         codec::field("runId", &EventBlobRequest::runId));
}

struct EventBlobReply {
  Bytes data;
  bool cut = false;  // the stored blob is longer than `data`

  // The reply for a stored blob: its first EventBlobRequest::maxBytes bytes.
  static EventBlobReply of(std::string_view blob);

  bool operator==(const EventBlobReply&) const = default;
};

constexpr auto recordOf(std::type_identity<EventBlobReply>) {
  return codec::record<EventBlobReply>(codec::kPlainRules,
                                       codec::field("cut", &EventBlobReply::cut),
                                       codec::field("data", &EventBlobReply::data));
}

}  // namespace nimbar

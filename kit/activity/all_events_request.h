// The query with which the app pages through the activity of all runs: time bounds, agent,
// project, kinds, host and cursor, with the limits the daemon checks before any query, and the
// per-agent totals of a first page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/activity/event_kind.h"
#include "kit/codec/record.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar {

struct AllEventsRequest {
  static constexpr std::int64_t defaultLimit = 200;
  static constexpr std::int64_t maxLimit = 500;
  static constexpr std::size_t maxIdBytes = 128;
  static constexpr std::size_t maxCursorBytes = 256;
  static constexpr std::size_t maxKinds = 32;
  static constexpr std::size_t maxHostBytes = 253;
  static constexpr std::array<EventKind, 3> networkKinds{EventKind::net, EventKind::dns, EventKind::blocked};

  std::optional<std::int64_t> from;  // inclusive bound on the event time stamp
  std::optional<std::int64_t> to;    // inclusive
  std::optional<std::string> agentId;
  std::optional<std::string> projectId;
  std::optional<std::vector<EventKind>> kinds;  // absent: every kind
  bool networkOnly = false;
  std::int64_t limit = defaultLimit;
  std::optional<std::string> cursor;
  bool totals = false;
  std::optional<std::string> host;

  // The first failing check, or nothing for a request that may be served.
  std::optional<NimbarError> violation() const;
  // The kinds the request covers, sorted by raw text; absent when it covers every kind. May be
  // empty, and then matches no event.
  std::optional<std::vector<EventKind>> effectiveKinds() const;

  // Not empty, at most 128 bytes of UTF-8, no control character below U+0020 and no U+007F.
  static bool isValidId(std::string_view id);
  // Not empty, at most 253 bytes of UTF-8, nothing at or below U+0020 and no U+007F.
  static bool isValidHost(std::string_view host);

  bool operator==(const AllEventsRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<AllEventsRequest>) {
  using R = AllEventsRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("agentId", &R::agentId),
                          codec::field("cursor", &R::cursor),
                          codec::field("from", &R::from),
                          codec::field("host", &R::host),
                          codec::field("kinds", &R::kinds),
                          codec::field("limit", &R::limit),
                          codec::field("networkOnly", &R::networkOnly),
                          codec::field("projectId", &R::projectId),
                          codec::field("to", &R::to),
                          codec::field("totals", &R::totals));
}

// One agent's totals over every event the request's time, agent, project and host select.
struct AgentTotals {
  static constexpr std::int64_t maxCount = 200;

  std::string agentId;
  std::int64_t runs = 0;
  std::int64_t requests = 0;
  std::optional<std::int64_t> inputTokens;
  std::optional<std::int64_t> outputTokens;
  std::optional<double> costUsd;

  bool operator==(const AgentTotals&) const = default;
};

constexpr auto recordOf(std::type_identity<AgentTotals>) {
  return codec::record<AgentTotals>(codec::kPlainRules,
                                    codec::field("agentId", &AgentTotals::agentId),
                                    codec::field("costUsd", &AgentTotals::costUsd),
                                    codec::field("inputTokens", &AgentTotals::inputTokens),
                                    codec::field("outputTokens", &AgentTotals::outputTokens),
                                    codec::field("requests", &AgentTotals::requests),
                                    codec::field("runs", &AgentTotals::runs));
}

}  // namespace nimbar

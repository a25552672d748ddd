// The cross-run list of network hosts, one page at a time: the request with its filters and
// checks, one summary row per host, the page with its counting window and cursor, and the pure
// pieces the daemon computes a page with (the window, the bucket of a time, the cursor).
//
// The cursor is text that comes back from the client, so it is read strictly and checked before
// it is trusted: it must carry a sane window (not negative, start at or before end, inside the
// request's from and to), a valid host, and the fingerprint of the very filters of the request it
// is used with. A fingerprint rather than the filters themselves keeps the text well within the
// request's cursor limit whatever the ids hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar {

struct NetworkHostsRequest {
  static constexpr std::int64_t defaultLimit = 20;
  static constexpr std::int64_t maxLimit = 100;
  static constexpr std::size_t maxCursorBytes = 1024;

  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::optional<std::string> agentId;
  std::optional<std::string> projectId;
  std::int64_t limit = defaultLimit;
  std::optional<std::string> cursor;

  std::optional<NimbarError> violation() const;

  bool operator==(const NetworkHostsRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<NetworkHostsRequest>) {
  using R = NetworkHostsRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("agentId", &R::agentId),
                          codec::field("cursor", &R::cursor),
                          codec::field("from", &R::from),
                          codec::field("limit", &R::limit),
                          codec::field("projectId", &R::projectId),
                          codec::field("to", &R::to));
}

struct NetworkHostSummary {
  static constexpr std::size_t bucketCount = 24;
  static constexpr std::size_t maxAddresses = 8;

  std::string host;
  std::int64_t runs = 0;
  std::int64_t requests = 0;
  std::int64_t blocked = 0;
  std::int64_t bytesUp = 0;
  std::int64_t bytesDown = 0;
  std::int64_t firstTs = 0;
  std::int64_t lastTs = 0;
  std::vector<std::int64_t> buckets;
  std::vector<std::string> addresses;

  const std::string& id() const { return host; }
  // Page order: latest `lastTs` first, then `host` in descending byte order.
  static bool sortsBefore(const NetworkHostSummary& a, const NetworkHostSummary& b);

  bool operator==(const NetworkHostSummary&) const = default;
};

constexpr auto recordOf(std::type_identity<NetworkHostSummary>) {
  using R = NetworkHostSummary;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("addresses", &R::addresses),
                          codec::field("blocked", &R::blocked),
                          codec::field("buckets", &R::buckets),
                          codec::field("bytesDown", &R::bytesDown),
                          codec::field("bytesUp", &R::bytesUp),
                          codec::field("firstTs", &R::firstTs),
                          codec::field("host", &R::host),
                          codec::field("lastTs", &R::lastTs),
                          codec::field("requests", &R::requests),
                          codec::field("runs", &R::runs));
}

struct NetworkHostsPage {
  std::vector<NetworkHostSummary> rows;
  std::optional<std::string> nextCursor;
  std::optional<std::int64_t> windowStart;
  std::optional<std::int64_t> windowEnd;
  std::optional<std::int64_t> unplacedBlocked;  // first page only

  bool operator==(const NetworkHostsPage&) const = default;
};

constexpr auto recordOf(std::type_identity<NetworkHostsPage>) {
  using R = NetworkHostsPage;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("nextCursor", &R::nextCursor),
                          codec::field("rows", &R::rows),
                          codec::field("unplacedBlocked", &R::unplacedBlocked),
                          codec::field("windowEnd", &R::windowEnd),
                          codec::field("windowStart", &R::windowStart));
}

// The inclusive time window every count of a listing is taken over.
struct NetworkHostsWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;

  // The first page's window: from `from`, else the earliest request, to `to`, else the latest
  // request; none when the listing holds no request.
  static std::optional<NetworkHostsWindow> firstPage(const NetworkHostsRequest& request,
                                                     std::optional<std::int64_t> earliest,
                                                     std::optional<std::int64_t> latest);

  // The bucket of time `t`: floor((t - start) * bucketCount / span) clamped to the buckets, with
  // span = max(end - start + 1, 1); exact for every pair of 64-bit times.
  std::size_t bucket(std::int64_t t) const;

  bool operator==(const NetworkHostsWindow&) const = default;
};

// Where the next page of a listing starts: after the row (`lastTs`, `host`) of the previous page,
// within that listing's window, for that listing's filters.
struct NetworkHostsCursor {
  std::int64_t windowStart = 0;
  std::int64_t windowEnd = 0;
  std::int64_t lastTs = 0;
  std::string host;
  std::string filters;  // fingerprint of the request's from, to, agentId and projectId

  // The cursor after `lastRow` of a page of `request` counted over `window`.
  static NetworkHostsCursor after(const NetworkHostsRequest& request, const NetworkHostsWindow& window,
                                  const NetworkHostSummary& lastRow);
  // The cursor a request carries, checked against that request; throws the invalidState error
  // "The cursor is not valid for this request. Ask for the first page again." when the request
  // carries none, it does not read, its window or host is not sane, or its filters differ.
  static NetworkHostsCursor of(const NetworkHostsRequest& request);

  // The opaque text form: Base64 of the cursor's JSON.
  std::string text() const;
  // 16 hexadecimal digits that stand for the request's from, to, agentId and projectId.
  static std::string fingerprint(const NetworkHostsRequest& request);
  NetworkHostsWindow window() const { return {windowStart, windowEnd}; }
  // True for a row that sorts after the cursor's row in page order.
  bool precedes(const NetworkHostSummary& row) const;

  bool operator==(const NetworkHostsCursor&) const = default;
};

constexpr auto recordOf(std::type_identity<NetworkHostsCursor>) {
  using R = NetworkHostsCursor;
  return codec::record<R>(codec::RecordRules{.refuseUnknownKeys = true},
                          codec::field("filters", &R::filters),
                          codec::field("host", &R::host),
                          codec::field("lastTs", &R::lastTs),
                          codec::field("windowEnd", &R::windowEnd),
                          codec::field("windowStart", &R::windowStart));
}

}  // namespace nimbar

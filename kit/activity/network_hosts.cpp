#include "kit/activity/network_hosts.h"

#include <algorithm>

#include "kit/activity/all_events_request.h"
#include "kit/codec/base64.h"

namespace nimbar {

namespace {

NimbarError invalid(std::string message) { return NimbarError(NimbarError::Code::invalidState, std::move(message)); }

NimbarError staleCursor() { return invalid("The cursor is not valid for this request. Ask for the first page again."); }

__extension__ using Int128 = __int128;

}  // namespace

std::optional<NimbarError> NetworkHostsRequest::violation() const {
  if (limit < 1 || limit > maxLimit) return invalid("limit must be from 1 to " + std::to_string(maxLimit) + ".");
  if (from && *from < 0) return invalid("from must not be negative.");
  if (to && *to < 0) return invalid("to must not be negative.");
  if (from && to && *to < *from) return invalid("from must not be after to.");
  if (agentId && !AllEventsRequest::isValidId(*agentId)) return invalid("The agent id is not valid.");
  if (projectId && !AllEventsRequest::isValidId(*projectId)) return invalid("The project id is not valid.");
  if (cursor && (cursor->empty() || cursor->size() > maxCursorBytes)) return invalid("The cursor is not valid.");
  return std::nullopt;
}

bool NetworkHostSummary::sortsBefore(const NetworkHostSummary& a, const NetworkHostSummary& b) {
  if (a.lastTs != b.lastTs) return a.lastTs > b.lastTs;
  return a.host > b.host;
}

std::optional<NetworkHostsWindow> NetworkHostsWindow::firstPage(const NetworkHostsRequest& request,
                                                                std::optional<std::int64_t> earliest,
                                                                std::optional<std::int64_t> latest) {
  if (!earliest || !latest) return std::nullopt;
  return NetworkHostsWindow{request.from.value_or(*earliest), request.to.value_or(*latest)};
}

std::size_t NetworkHostsWindow::bucket(std::int64_t t) const {
  // 128-bit arithmetic: end - start + 1 and (t - start) * 24 leave the 64-bit range for extreme
  // times.
  constexpr auto count = static_cast<Int128>(NetworkHostSummary::bucketCount);
  const Int128 span = std::max<Int128>(Int128{end} - Int128{start} + 1, 1);
  const Int128 offset = Int128{t} - Int128{start};
  if (offset <= 0) return 0;
  const Int128 index = offset * count / span;
  return static_cast<std::size_t>(std::min<Int128>(index, count - 1));
}

NetworkHostsCursor NetworkHostsCursor::after(const NetworkHostsRequest& request, const NetworkHostsWindow& window,
                                             const NetworkHostSummary& lastRow) {
  return NetworkHostsCursor{window.start, window.end, lastRow.lastTs, lastRow.host, fingerprint(request)};
}

NetworkHostsCursor NetworkHostsCursor::of(const NetworkHostsRequest& request) {
  if (!request.cursor) throw staleCursor();
  std::string json;
  if (!base64DecodeInto(*request.cursor, json)) throw staleCursor();
  NetworkHostsCursor c;
  try {
    c = decodeJSON<NetworkHostsCursor>(json, 4);
  } catch (const codec::DecodeError&) {
    throw staleCursor();
  }
  const bool sameFilters = c.filters == fingerprint(request);
  const bool saneWindow = c.windowStart >= 0 && c.windowStart <= c.windowEnd &&
                          (!request.from || c.windowStart >= *request.from) && (!request.to || c.windowEnd <= *request.to);
  const bool saneRow = c.lastTs >= c.windowStart && c.lastTs <= c.windowEnd && AllEventsRequest::isValidHost(c.host);
  if (!sameFilters || !saneWindow || !saneRow) throw staleCursor();
  return c;
}

std::string NetworkHostsCursor::fingerprint(const NetworkHostsRequest& request) {
  // Each part with its length, so no two filter sets give the same input.
  std::string input;
  const auto part = [&input](char tag, const std::optional<std::string>& value) {
    input += tag;
    if (value) input += std::to_string(value->size()) + ":" + *value;
    input += '|';
  };
  part('f', request.from ? std::optional(std::to_string(*request.from)) : std::nullopt);
  part('t', request.to ? std::optional(std::to_string(*request.to)) : std::nullopt);
  part('a', request.agentId);
  part('p', request.projectId);
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  for (char ch : input) {
    h ^= static_cast<std::uint8_t>(ch);
    h *= 0x100000001b3ULL;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (std::size_t i = 0; i < 16; ++i) out[15 - i] = kDigits[(h >> (4 * i)) & 0xF];
  return out;
}

std::string NetworkHostsCursor::text() const { return base64Encode(encodeJSON(*this)); }

bool NetworkHostsCursor::precedes(const NetworkHostSummary& row) const {
  if (row.lastTs != lastTs) return row.lastTs < lastTs;
  return row.host < host;
}

}  // namespace nimbar

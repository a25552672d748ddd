#include "storage/events/host_listing.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "kit/activity/all_events_request.h"
#include "kit/unicode/utf8.h"
#include "storage/db/connection.h"
#include "storage/events/all_events.h"
#include "storage/events/public_address.h"
#include "storage/events/sql_text.h"

namespace nimbar::storage {
namespace {

constexpr std::int64_t kBuckets = static_cast<std::int64_t>(NetworkHostSummary::bucketCount);

int hexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

std::optional<std::string> hostFromHex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0 || !sql::isLowerHex(hex)) return std::nullopt;
  std::string host;
  host.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2)
    host.push_back(static_cast<char>(hexValue(hex[i]) * 16 + hexValue(hex[i + 1])));
  if (!unicode::isValidUTF8(host) || !AllEventsRequest::isValidHost(host)) return std::nullopt;
  return host;
}

std::string attrTextOnly(std::string_view key) {
  const std::string k(key);
  return "(CASE WHEN json_valid(e.attrs) AND json_type(e.attrs, '$." + k + "') = 'text' THEN json_extract(e.attrs, '$." +
         k + "') END)";
}

std::string attrInteger(std::string_view key) {
  const std::string k(key);
  return "(CASE WHEN json_valid(e.attrs) AND json_type(e.attrs, '$." + k +
         "') = 'integer' THEN json_extract(e.attrs, '$." + k + "') END)";
}

std::string attrCount(std::string_view key) {
  const std::string k(key);
  return "(CASE WHEN json_valid(e.attrs) AND json_type(e.attrs, '$." + k + "') = 'integer' AND json_extract(e.attrs, '$." +
         k + "') >= 0 THEN json_extract(e.attrs, '$." + k + "') END)";
}

const std::string& hostText() {
  static const std::string text = attrTextOnly("host");
  return text;
}

// The window's span end - start + 1, at least 1; saturated at the int64 maximum, where the exact
// value (2^63 for the whole range from 0) does not fit.
std::int64_t spanOf(std::int64_t start, std::int64_t end) {
  if (end < start) return 1;
  std::int64_t span = 0;
  if (__builtin_sub_overflow(end, start, &span) || __builtin_add_overflow(span, std::int64_t{1}, &span))
    return std::numeric_limits<std::int64_t>::max();
  return span;
}

std::int64_t unplacedBlockedCount(Connection& connection, const SqlConditions& c) {
  const std::string sql = "SELECT COUNT(*) FROM events e JOIN runs r ON r.id = e.runId\n"
                          "LEFT JOIN connections c\n"
                          "ON c.runId = e.runId AND c.id = " + attrInteger("connectionId") + "\n"
                          "WHERE " + c.joined() + " AND e.kind = 'blocked'\n"
                          "AND COALESCE(" + attrTextOnly("address") + ", '') = ''\n"
                          "AND COALESCE(c.address, '') = ''";
  return connection.query(sql, c.arguments).int64().value_or(0);
}

void fillBuckets(Connection& connection, const SqlConditions& c, std::vector<NetworkHostSummary>& rows,
                 std::int64_t windowStart, std::int64_t windowEnd) {
  std::map<std::string, std::size_t, std::less<>> at;
  Arguments hosts;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    at.emplace(rows[i].host, i);
    hosts.add(rows[i].host);
  }
  // Read as an integer: where (ts - start) * 24 leaves the 64-bit range SQLite goes over to
  // floating point, and the cast brings it back to a whole bucket number.
  const std::string sql = "SELECT " + hostText() + " AS host,\n"
                          "CAST(MIN(?, MAX(0, (e.ts - ?) * ? / ?)) AS INTEGER) AS bucket, COUNT(*) AS n\n"
                          "FROM events e JOIN runs r ON r.id = e.runId\n"
                          "WHERE " + c.joined() + "\n"
                          "AND " + hostText() + " IN (" + sql::questionMarks(rows.size()) + ")\n"
                          "GROUP BY 1, 2\n"
                          "LIMIT ?";
  Arguments arguments;
  arguments.add(kBuckets - 1).add(windowStart).add(kBuckets).add(spanOf(windowStart, windowEnd));
  arguments.append(c.arguments).append(hosts).add(static_cast<std::int64_t>(rows.size()) * kBuckets);
  connection.query(sql, arguments).each([&](const Row& row) {
    const auto host = row.optionalText("host");
    const auto bucket = row.optionalInt64("bucket");
    if (!host || !bucket || *bucket < 0 || *bucket >= kBuckets) return;
    const auto it = at.find(*host);
    if (it == at.end()) return;
    rows[it->second].buckets[static_cast<std::size_t>(*bucket)] = row.int64("n");
  });
}

void fillAddresses(Connection& connection, const SqlConditions& c, std::vector<NetworkHostSummary>& rows) {
  Arguments hosts;
  for (const auto& row : rows) hosts.add(row.host);
  const std::string marks = sql::questionMarks(rows.size());
  const std::string a = "SELECT DISTINCT " + hostText() + " AS host,\n"
                        "COALESCE(NULLIF(" + attrTextOnly("address") + ", ''), c.address) AS address\n"
                        "FROM events e JOIN runs r ON r.id = e.runId\n"
                        "LEFT JOIN connections c\n"
                        "ON c.runId = e.runId AND c.id = " + attrInteger("connectionId") + "\n"
                        "WHERE " + c.joined() + "\n"
                        "AND " + hostText() + " IN (" + marks + ")\n"
                        "LIMIT ?";
  const std::string b = "SELECT DISTINCT h.host AS host, c.address AS address\n"
                        "FROM (\n"
                        "SELECT DISTINCT e.runId AS runId, " + hostText() + " AS host\n"
                        "FROM events e JOIN runs r ON r.id = e.runId\n"
                        "WHERE " + c.joined() + "\n"
                        "AND " + hostText() + " IN (" + marks + ")\n"
                        ") h\n"
                        "JOIN connections c ON c.runId = h.runId AND c.name = h.host\n"
                        "WHERE c.protocol != 'dns' AND c.address IS NOT NULL AND c.address != ''\n"
                        "LIMIT ?";
  Arguments arguments = c.arguments;
  arguments.append(hosts).add(maxHostAddressPairs);
  std::map<std::string, std::set<std::string>, std::less<>> found;
  const auto collect = [&](const Row& row) {
    const auto host = row.optionalText("host");
    const DatabaseValue address = row.value("address");
    const auto* text = std::get_if<std::string>(&address);
    if (host && text && PublicAddress::isPublic(*text)) found[*host].insert(*text);
  };
  connection.query(a, arguments).each(collect);
  connection.query(b, arguments).each(collect);
  for (auto& row : rows) {
    const auto it = found.find(row.host);
    if (it == found.end()) continue;
    for (const std::string& address : it->second) {
      if (row.addresses.size() == NetworkHostSummary::maxAddresses) break;
      row.addresses.push_back(address);
    }
  }
}

}  // namespace

std::string NetworkHostsCursor::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    hex += kHex[c >> 4];
    hex += kHex[c & 0xF];
  }
  return std::string(version) + "." + std::to_string(lastTs) + "." + std::to_string(windowStart) + "." +
         std::to_string(windowEnd) + "." + fingerprint + "." + hex;
}

std::optional<NetworkHostsCursor> NetworkHostsCursor::parse(std::string_view text) {
  if (text.size() > NetworkHostsRequest::maxCursorBytes) return std::nullopt;
  const auto parts = sql::dottedParts(text, 6);
  if (!parts || (*parts)[0] != version) return std::nullopt;
  const auto lastTs = sql::decimal((*parts)[1], 19);
  const auto windowStart = sql::decimal((*parts)[2], 19);
  const auto windowEnd = sql::decimal((*parts)[3], 19);
  if (!lastTs || !windowStart || !windowEnd || *windowEnd < *windowStart) return std::nullopt;
  const std::string_view fp = (*parts)[4];
  if (fp.size() != fingerprintLength || !sql::isLowerHex(fp)) return std::nullopt;
  auto host = hostFromHex((*parts)[5]);
  if (!host) return std::nullopt;
  return NetworkHostsCursor{*lastTs, *windowStart, *windowEnd, std::string(fp), std::move(*host)};
}

std::string NetworkHostsCursor::fingerprintOf(const NetworkHostsRequest& request) {
  sql::JsonObject json;
  if (request.agentId) json.member("agentId", sql::jsonString(*request.agentId));
  if (request.from) json.member("from", std::to_string(*request.from));
  if (request.projectId) json.member("projectId", sql::jsonString(*request.projectId));
  if (request.to) json.member("to", std::to_string(*request.to));
  return sql::fingerprint(json.text());
}

NimbarError badNetworkHostsCursor() { return badAllEventsCursor(); }

NetworkHostsPage networkHostsPage(Connection& connection, const NetworkHostsRequest& request) {
  if (auto violation = request.violation()) throw std::move(*violation);
  std::optional<NetworkHostsCursor> cursor;
  if (request.cursor) {
    cursor = NetworkHostsCursor::parse(*request.cursor);
    if (!cursor || cursor->fingerprint != NetworkHostsCursor::fingerprintOf(request)) throw badNetworkHostsCursor();
    // A window this listing cannot have made: outside the request's own bounds, or a last row
    // outside it.
    if ((request.from && cursor->windowStart < *request.from) || (request.to && cursor->windowEnd > *request.to) ||
        cursor->lastTs < cursor->windowStart || cursor->lastTs > cursor->windowEnd)
      throw badNetworkHostsCursor();
  }

  AllEventsRequest range;
  range.from = request.from;
  range.to = request.to;
  range.agentId = request.agentId;
  range.projectId = request.projectId;
  SqlConditions c = rangeConditions(range);
  c.conditions.push_back("e.kind IN ('net', 'blocked')");

  NetworkHostsPage page;
  if (!cursor) page.unplacedBlocked = unplacedBlockedCount(connection, c);
  c.conditions.push_back(hostText() + " IS NOT NULL AND " + hostText() + " != ''");

  std::int64_t windowStart = 0;
  std::int64_t windowEnd = 0;
  if (cursor) {
    windowStart = cursor->windowStart;
    windowEnd = cursor->windowEnd;
  } else {
    std::optional<std::int64_t> first, last;
    connection
        .query("SELECT MIN(e.ts) AS first, MAX(e.ts) AS last\n"
               "FROM events e JOIN runs r ON r.id = e.runId\n"
               "WHERE " + c.joined(),
               c.arguments)
        .each([&](const Row& row) {
          first = row.optionalInt64("first");
          last = row.optionalInt64("last");
        });
    if (!first || !last) return page;
    windowStart = request.from.value_or(*first);
    windowEnd = request.to.value_or(*last);
  }
  page.windowStart = windowStart;
  page.windowEnd = windowEnd;
  c.conditions.push_back("e.ts >= ? AND e.ts <= ?");
  c.arguments.add(windowStart).add(windowEnd);

  const std::int64_t limit = std::clamp<std::int64_t>(request.limit, 1, NetworkHostsRequest::maxLimit);
  const std::string sql = "SELECT * FROM (\n"
                          "SELECT " + hostText() + " AS host, COUNT(DISTINCT e.runId) AS runs,\n"
                          "COUNT(*) AS requests,\n"
                          "COALESCE(SUM(e.kind = 'blocked' OR e.status = 'blocked'), 0) AS blocked,\n"
                          "TOTAL(" + attrCount("bytesUp") + ") AS up, TOTAL(" + attrCount("bytesDown") + ") AS down,\n"
                          "MIN(e.ts) AS firstTs, MAX(e.ts) AS lastTs\n"
                          "FROM events e JOIN runs r ON r.id = e.runId\n"
                          "WHERE " + c.joined() + "\n"
                          "GROUP BY 1\n"
                          ") " + (cursor ? "WHERE (lastTs, host) < (?, ?)" : "") + "\n"
                          "ORDER BY lastTs DESC, host DESC LIMIT ?";
  Arguments arguments = c.arguments;
  if (cursor) arguments.add(cursor->lastTs).add(cursor->host);
  arguments.add(limit + 1);
  std::vector<NetworkHostSummary> rows = connection.query(sql, arguments).all([](const Row& row) {
    NetworkHostSummary s;
    s.host = row.text("host");
    s.runs = row.int64("runs");
    s.requests = row.int64("requests");
    s.blocked = row.int64("blocked");
    s.bytesUp = clampedInt64(row.real("up"));
    s.bytesDown = clampedInt64(row.real("down"));
    s.firstTs = row.int64("firstTs");
    s.lastTs = row.int64("lastTs");
    s.buckets.assign(NetworkHostSummary::bucketCount, 0);
    return s;
  });
  const bool more = static_cast<std::int64_t>(rows.size()) > limit;
  if (more) rows.resize(static_cast<std::size_t>(limit));
  if (!rows.empty()) {
    fillBuckets(connection, c, rows, windowStart, windowEnd);
    fillAddresses(connection, c, rows);
  }
  if (more) {
    page.nextCursor = NetworkHostsCursor{rows.back().lastTs, windowStart, windowEnd,
                                         NetworkHostsCursor::fingerprintOf(request), rows.back().host}
                          .text();
  }
  page.rows = std::move(rows);
  return page;
}

}  // namespace nimbar::storage

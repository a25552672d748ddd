#include "storage/events/event_log.h"

#include <algorithm>
#include <set>

#include "kit/codec/enum_table.h"
#include "kit/foundation/content_hash.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/vocab/run_state.h"
#include "storage/db/connection.h"
#include "storage/db/database_value.h"
#include "storage/events/address_filling.h"
#include "storage/events/public_address.h"
#include "storage/events/sql_text.h"
#include "storage/rows/event_rows.h"
#include "storage/rows/stored_column.h"

namespace nimbar::storage {
namespace {

constexpr std::int64_t kEventFixedBytes = 512;

// Repeats dropped, first occurrence kept, order kept; none stays none and empty stays empty.
std::optional<std::vector<EventKind>> distinctKinds(const std::optional<std::vector<EventKind>>& kinds) {
  if (!kinds) return std::nullopt;
  std::vector<EventKind> out;
  for (const EventKind k : *kinds)
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  return out;
}

// " AND kind IN (?,?)" with the kinds' texts appended to `arguments`; empty for no kinds list.
std::string kindsClause(const std::optional<std::vector<EventKind>>& kinds, Arguments& arguments) {
  if (!kinds) return {};
  for (const EventKind k : *kinds) arguments.add(enumText(k));
  return " AND kind IN (" + sql::questionMarks(kinds->size()) + ")";
}

}  // namespace

Event appendEvent(Connection& connection, Event event, const std::optional<std::string>& searchContent) {
  const std::int64_t last =
      connection.query("SELECT MAX(id) FROM events WHERE runId = ?", event.runId.rawValue()).int64().value_or(0);
  if (__builtin_add_overflow(last, std::int64_t{1}, &event.id))
    throw NimbarError(NimbarError::Code::internal, "The run " + event.runId.rawValue() + " has no event number left.");
  event.summary = storableSummary(event.summary);
  insertEvent(connection, event, searchContent);
  return event;
}

std::int64_t eventBytes(const Event& event) {
  std::int64_t attrs = 4;  // "null"
  if (event.attrs) {
    try {
      attrs = static_cast<std::int64_t>(encodeJSON(*event.attrs).size());
    } catch (const std::exception&) {
      attrs = 0;  // an estimate: attrs that cannot be written count nothing
    }
  }
  return attrs + static_cast<std::int64_t>(event.summary.size()) + kEventFixedBytes;
}

std::vector<Event> fitted(std::vector<Event> events, bool newestFirst) {
  std::int64_t total = 0;
  std::size_t kept = 0;
  for (std::size_t n = 0; n < events.size(); ++n) {
    const Event& e = events[newestFirst ? events.size() - 1 - n : n];
    total += eventBytes(e);  // below 2^63: an event's bytes are in memory
    if (total > maxPageBytes && kept > 0) break;
    ++kept;
  }
  if (kept == events.size()) return events;
  if (newestFirst) {
    events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kept));
  } else {
    events.resize(kept);
  }
  return events;
}

std::optional<EventsPage> eventsPage(Connection& connection, const EventsRequest& request, const RunID& run) {
  const std::optional<std::string> stateText =
      connection.query("SELECT state FROM runs WHERE id = ?", run.rawValue()).one([](const Row& row) {
        return row.text("state");
      });
  if (!stateText) return std::nullopt;
  const std::optional<RunState> state = enumFrom<RunState>(*stateText);
  if (!state) throw NimbarError(NimbarError::Code::internal, "The run " + run.rawValue() + " has an unknown state.");

  const auto kinds = distinctKinds(request.kinds);
  const std::int64_t afterId = std::max<std::int64_t>(request.afterId, 0);
  EventsPage page;
  page.state = *state;
  std::vector<Event> events;
  if (!request.tail) {
    const std::int64_t limit = std::clamp<std::int64_t>(request.limit, 1, EventsRequest::maxLimit);
    events = eventsAfter(connection, run, afterId, limit + 1, kinds);
    page.hasMore = static_cast<std::int64_t>(events.size()) > limit;
    if (page.hasMore) events.resize(static_cast<std::size_t>(limit));
    page.lastId = events.empty() ? afterId : events.back().id;
  } else {
    events = newestEvents(connection, run, *request.tail, kinds);
    page.hasMore = false;
    page.lastId = events.empty() ? 0 : events.back().id;
  }
  const std::size_t before = events.size();
  events = fitted(std::move(events), request.tail.has_value());
  if (events.size() < before && !request.tail) {
    page.hasMore = true;
    page.lastId = events.back().id;
  }

  std::vector<Event> refreshed = eventsWithIds(connection, run, request.refreshIds);
  const std::size_t pageCount = events.size();
  events.insert(events.end(), std::make_move_iterator(refreshed.begin()), std::make_move_iterator(refreshed.end()));
  events = fillingAddresses(connection, std::move(events));
  page.refreshed.assign(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(pageCount)),
                        std::make_move_iterator(events.end()));
  events.resize(pageCount);
  page.events = std::move(events);
  return page;
}

std::vector<Event> newestEvents(Connection& connection, const RunID& run, std::int64_t count,
                                const std::optional<std::vector<EventKind>>& kinds) {
  const auto distinct = distinctKinds(kinds);
  if (distinct && distinct->empty()) return {};
  Arguments arguments;
  arguments.add(run.rawValue());
  std::string sql = "SELECT * FROM events WHERE runId = ?" + kindsClause(distinct, arguments) + " ORDER BY id DESC LIMIT ?";
  arguments.add(std::clamp<std::int64_t>(count, 0, EventsRequest::maxTail));
  std::vector<Event> events = connection.query(sql, arguments).all(readEvent);
  std::reverse(events.begin(), events.end());
  return events;
}

std::vector<Event> eventsAfter(Connection& connection, const RunID& run, std::int64_t afterId, std::int64_t limit,
                               const std::optional<std::vector<EventKind>>& kinds) {
  const auto distinct = distinctKinds(kinds);
  if (distinct && distinct->empty()) return {};
  Arguments arguments;
  arguments.add(run.rawValue()).add(std::max<std::int64_t>(afterId, 0));
  std::string sql =
      "SELECT * FROM events WHERE runId = ? AND id > ?" + kindsClause(distinct, arguments) + " ORDER BY id ASC LIMIT ?";
  arguments.add(std::clamp<std::int64_t>(limit, 0, EventsRequest::maxTail + 1));
  return connection.query(sql, arguments).all(readEvent);
}

std::vector<Event> eventsWithIds(Connection& connection, const RunID& run, const std::vector<std::int64_t>& ids) {
  std::set<std::int64_t> numbers;
  for (const std::int64_t id : ids)
    if (id >= 0) numbers.insert(id);
  if (numbers.empty()) return {};
  Arguments arguments;
  arguments.add(run.rawValue());
  std::size_t count = 0;
  for (auto it = numbers.begin(); it != numbers.end() && count < EventsRequest::maxRefreshIds; ++it, ++count)
    arguments.add(*it);
  const std::string sql =
      "SELECT * FROM events WHERE runId = ? AND id IN (" + sql::questionMarks(count) + ")\nORDER BY id ASC";
  return connection.query(sql, arguments).all(readEvent);
}

NetworkCoverage networkCoverage(Connection& connection, const RunID& run) {
  NetworkCoverage coverage;
  std::int64_t blockedConnections = 0;
  connection
      .query("SELECT COUNT(*) AS total,\n"
             "    COALESCE(SUM(visibility = 'inspected'), 0) AS inspected,\n"
             "    COALESCE(SUM(visibility = 'metadata-only'), 0) AS metadata,\n"
             "    COALESCE(SUM(visibility IN ('blocked', 'dropped')\n"
             "        OR status IN ('blocked', 'refused')), 0) AS blocked\n"
             "FROM connections WHERE runId = ?",
             run.rawValue())
      .each([&](const Row& row) {
        coverage.connections = row.optionalInt64("total").value_or(0);
        coverage.inspected = row.optionalInt64("inspected").value_or(0);
        coverage.metadataOnly = row.optionalInt64("metadata").value_or(0);
        blockedConnections = row.optionalInt64("blocked").value_or(0);
      });
  const std::int64_t blockedExchanges =
      connection.query("SELECT COUNT(*) FROM exchanges WHERE runId = ? AND blocked = 1", run.rawValue()).int64().value_or(0);
  coverage.droppedIPv6Packets =
      connection.query("SELECT packets FROM drop_counters WHERE runId = ? AND kind = 'ipv6'", run.rawValue())
          .int64()
          .value_or(0);
  // Counts of rows: far below 2^62 each.
  coverage.blocked = blockedExchanges + blockedConnections;
  coverage.destinations = networkDestinations(connection, run);
  return coverage;
}

std::vector<NetworkDestination> networkDestinations(Connection& connection, const RunID& run) {
  std::vector<NetworkDestination> out;
  connection
      .query("SELECT address, name, COUNT(*) AS connections,\n"
             "    COALESCE(SUM(bytesUp), 0) + COALESCE(SUM(bytesDown), 0) AS bytes,\n"
             "    COALESCE(SUM(visibility IN ('blocked', 'dropped')\n"
             "        OR status IN ('blocked', 'refused')), 0) AS blocked\n"
             "FROM connections\n"
             "WHERE runId = ? AND protocol != 'dns' AND address IS NOT NULL AND address != ''\n"
             "GROUP BY address, name",
             run.rawValue())
      .each([&](const Row& row) {
        std::string address = row.text("address");
        if (!PublicAddress::isPublic(address)) return;
        NetworkDestination d;
        d.address = std::move(address);
        d.name = row.optionalText("name");
        if (d.name && d.name->empty()) d.name.reset();
        d.connections = row.optionalInt64("connections").value_or(0);
        d.bytes = row.optionalInt64("bytes").value_or(0);
        d.blocked = row.optionalInt64("blocked").value_or(0);
        out.push_back(std::move(d));
      });
  std::sort(out.begin(), out.end(), [](const NetworkDestination& a, const NetworkDestination& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    if (a.address != b.address) return a.address < b.address;
    return a.name.value_or("") < b.name.value_or("");
  });
  if (out.size() > static_cast<std::size_t>(NetworkDestination::maxCount))
    out.resize(static_cast<std::size_t>(NetworkDestination::maxCount));
  return out;
}

EventBlobLookup eventBlobHash(Connection& connection, const RunID& run, std::int64_t eventId, std::string_view name) {
  if (!connection.query("SELECT 1 FROM runs WHERE id = ?", run.rawValue()).step()) return EventBlobLookup::noRun();
  const auto blobs = connection.query("SELECT blobs FROM events WHERE runId = ? AND id = ?", run.rawValue(), eventId)
                         .one([](const Row& row) { return StoredColumn::json<RecordJSON>(row, "blobs"); });
  if (!blobs) return EventBlobLookup::noEvent();
  const RecordJSON* member = *blobs ? (*blobs)->member(name) : nullptr;
  const std::string* text = member ? member->asString() : nullptr;
  if (text && ContentHash::isSHA256Hex(*text)) return EventBlobLookup::hash(*text);
  return EventBlobLookup::noName();
}

std::vector<RuleChange> ruleChanges(Connection& connection, const RunID& run) {
  std::vector<RuleChange> out;
  const std::vector<Event> events =
      connection
          .query("SELECT * FROM events WHERE runId = ? AND kind = 'system' AND source = 'host.vm'\n"
                 "    AND json_extract(attrs, '$.note') IN ('rule-added', 'rule-removed')\n"
                 "ORDER BY id ASC LIMIT 4000",
                 run.rawValue())
          .all(readEvent);
  for (const Event& e : events) {
    if (!e.attrs || !e.attrs->asObject()) continue;
    const RecordJSON* note = e.attrs->member("note");
    const RecordJSON* ruleId = e.attrs->member("ruleId");
    const std::string* noteText = note ? note->asString() : nullptr;
    const std::string* ruleText = ruleId ? ruleId->asString() : nullptr;
    if (!noteText || (*noteText != "rule-added" && *noteText != "rule-removed") || !ruleText) continue;
    const RecordJSON* host = e.attrs->member("host");
    const std::string* hostText = host ? host->asString() : nullptr;
    out.push_back(RuleChange{*noteText == "rule-added", *ruleText, hostText ? *hostText : std::string()});
  }
  return out;
}

std::optional<std::string> lastModeChange(Connection& connection, const RunID& run) {
  std::optional<std::string> to;
  connection
      .query("SELECT json_extract(attrs, '$.to') FROM events\n"
             "WHERE runId = ? AND kind = 'system' AND source = 'host.vm'\n"
             "    AND json_extract(attrs, '$.note') = 'mode-changed'\n"
             "ORDER BY id DESC LIMIT 1",
             run.rawValue())
      .each([&](const Row& row) {
        // A "to" that is no text names no mode.
        const DatabaseValue value = row.valueAt(0);
        if (const auto* text = std::get_if<std::string>(&value)) to = *text;
      });
  return to;
}

}  // namespace nimbar::storage

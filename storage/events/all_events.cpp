#include "storage/events/all_events.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kit/codec/enum_table.h"
#include "kit/foundation/trace_keys.h"
#include "storage/db/connection.h"
#include "storage/events/address_filling.h"
#include "storage/events/event_log.h"
#include "storage/events/sql_text.h"
#include "storage/rows/event_rows.h"

namespace nimbar::storage {
namespace {

std::string contextNumber(std::string_view key, std::string_view types) {
  const std::string k(key);
  return "CASE WHEN e.kind = 'context' AND e.attrs IS NOT NULL THEN\n"
         "    CASE WHEN json_valid(e.attrs) THEN\n"
         "        CASE WHEN json_type(e.attrs, '$." + k + "') IN (" + std::string(types) + ")\n"
         "            AND json_extract(e.attrs, '$." + k + "') >= 0\n"
         "        THEN json_extract(e.attrs, '$." + k + "') END\n"
         "    END\n"
         "END";
}

std::int64_t byteLength(std::string_view s) { return static_cast<std::int64_t>(s.size()); }

}  // namespace

std::string AllEventsCursor::text() const {
  return std::string(version) + "." + std::to_string(ts) + "." + std::to_string(id) + "." + fingerprint + "." +
         runId.rawValue();
}

std::optional<AllEventsCursor> AllEventsCursor::parse(std::string_view text) {
  if (text.size() > AllEventsRequest::maxCursorBytes) return std::nullopt;
  const auto parts = sql::dottedParts(text, 5);
  if (!parts || (*parts)[0] != version) return std::nullopt;
  const auto ts = sql::decimal((*parts)[1], 19);
  const auto id = sql::decimal((*parts)[2], 18);
  if (!ts || !id || *id < 1) return std::nullopt;
  const std::string_view fp = (*parts)[3];
  if (fp.size() != fingerprintLength || !sql::isLowerHex(fp)) return std::nullopt;
  auto run = RunID::fromRawValue((*parts)[4]);
  if (!run) return std::nullopt;
  return AllEventsCursor{*ts, *id, std::string(fp), std::move(*run)};
}

std::string AllEventsCursor::fingerprintOf(const AllEventsRequest& request) {
  // Keys in sorted order, absent fields left out; written by hand so that it never fails.
  sql::JsonObject json;
  if (request.agentId) json.member("agentId", sql::jsonString(*request.agentId));
  if (request.from) json.member("from", std::to_string(*request.from));
  if (request.host) json.member("host", sql::jsonString(*request.host));
  if (const auto kinds = request.effectiveKinds()) {
    std::string list = "[";
    for (std::size_t i = 0; i < kinds->size(); ++i) list += (i ? "," : "") + sql::jsonString(enumText((*kinds)[i]));
    json.member("kinds", list + "]");
  }
  if (request.projectId) json.member("projectId", sql::jsonString(*request.projectId));
  if (request.to) json.member("to", std::to_string(*request.to));
  return sql::fingerprint(json.text());
}

std::string SqlConditions::joined() const {
  std::string out;
  for (std::size_t i = 0; i < conditions.size(); ++i) out += (i ? " AND " : "") + conditions[i];
  return out;
}

NimbarError badAllEventsCursor() {
  return NimbarError(NimbarError::Code::invalidState,
                     "The cursor is not valid for this request. Ask for the first page again.");
}

std::string attrText(std::string_view key) {
  return "(CASE WHEN json_valid(e.attrs) THEN json_extract(e.attrs, '$." + std::string(key) + "') END)";
}

SqlConditions rangeConditions(const AllEventsRequest& request) {
  SqlConditions c;
  c.conditions.push_back("1 = 1");
  if (request.from) {
    c.conditions.push_back("e.ts >= ?");
    c.arguments.add(*request.from);
  }
  if (request.to) {
    c.conditions.push_back("e.ts <= ?");
    c.arguments.add(*request.to);
  }
  if (request.agentId) {
    c.conditions.push_back("r.agentId = ?");
    c.arguments.add(*request.agentId);
  }
  if (request.projectId) {
    c.conditions.push_back("r.projectId = ?");
    c.arguments.add(*request.projectId);
  }
  if (request.host) {
    c.conditions.push_back(attrText("host") + " = ?");
    c.arguments.add(*request.host);
  }
  return c;
}

std::int64_t clampedInt64(double value) {
  if (!std::isfinite(value) || value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (value < 0) return 0;
  return static_cast<std::int64_t>(value);  // 0 <= value < 9.2e18: in range
}

std::vector<AgentTotals> agentTotals(Connection& connection, const AllEventsRequest& request) {
  SqlConditions c = rangeConditions(request);
  const std::string input = contextNumber(TraceKeys::inputTokens, "'integer'");
  const std::string output = contextNumber(TraceKeys::outputTokens, "'integer'");
  const std::string cost = contextNumber(TraceKeys::costUsd, "'integer', 'real'");
  const std::string sql = "SELECT r.agentId AS agentId, COUNT(DISTINCT e.runId) AS runs,\n"
                          "    COALESCE(SUM(e.kind = 'net'), 0) AS requests,\n"
                          "    COUNT(" + input + ") AS inputCount, TOTAL(" + input + ") AS inputSum,\n"
                          "    COUNT(" + output + ") AS outputCount, TOTAL(" + output + ") AS outputSum,\n"
                          "    COUNT(" + cost + ") AS costCount, TOTAL(" + cost + ") AS costSum\n"
                          "FROM events e JOIN runs r ON r.id = e.runId\n"
                          "WHERE " + c.joined() + "\n"
                          "GROUP BY r.agentId ORDER BY r.agentId LIMIT ?";
  c.arguments.add(AgentTotals::maxCount);
  std::vector<AgentTotals> out;
  connection.query(sql, c.arguments).each([&](const Row& row) {
    AgentTotals t;
    t.agentId = row.text("agentId");
    t.runs = row.int64("runs");
    t.requests = row.int64("requests");
    if (row.int64("inputCount") > 0) t.inputTokens = clampedInt64(row.real("inputSum"));
    if (row.int64("outputCount") > 0) t.outputTokens = clampedInt64(row.real("outputSum"));
    if (row.int64("costCount") > 0) t.costUsd = row.real("costSum");
    out.push_back(std::move(t));
  });
  return out;
}

AllEventsPage allEventsPage(Connection& connection, const AllEventsRequest& request) {
  if (auto violation = request.violation()) throw std::move(*violation);
  std::optional<AllEventsCursor> cursor;
  if (request.cursor) {
    cursor = AllEventsCursor::parse(*request.cursor);
    if (!cursor || cursor->fingerprint != AllEventsCursor::fingerprintOf(request)) throw badAllEventsCursor();
    if (!connection.query("SELECT 1 FROM events WHERE runId = ? AND id = ? AND ts = ?", cursor->runId.rawValue(),
                          cursor->id, cursor->ts)
             .step())
      throw badAllEventsCursor();
  }
  AllEventsPage page;
  if (!cursor && request.totals) page.totals = agentTotals(connection, request);

  const auto kinds = request.effectiveKinds();
  if (kinds && kinds->empty()) return page;

  SqlConditions c = rangeConditions(request);
  if (kinds) {
    c.conditions.push_back("e.kind IN (" + sql::questionMarks(kinds->size()) + ")");
    for (const EventKind k : *kinds) c.arguments.add(enumText(k));
  }
  if (cursor) {
    c.conditions.push_back("(e.ts, e.runId, e.id) < (?, ?, ?)");
    c.arguments.add(cursor->ts).add(cursor->runId.rawValue()).add(cursor->id);
  }
  const std::int64_t limit = std::clamp<std::int64_t>(request.limit, 1, AllEventsRequest::maxLimit);
  c.arguments.add(limit + 1);
  const std::string sql = "SELECT e.*, r.agentId AS runAgentId, r.projectId AS runProjectId,\n"
                          "    r.title AS runTitle\n"
                          "FROM events e JOIN runs r ON r.id = e.runId\n"
                          "WHERE " + c.joined() + "\n"
                          "ORDER BY e.ts DESC, e.runId DESC, e.id DESC LIMIT ?";
  std::vector<AllEventsItem> items = connection.query(sql, c.arguments).all([](const Row& row) {
    return AllEventsItem{readEvent(row), row.text("runAgentId"), row.text("runProjectId"),
                         row.optionalText("runTitle")};
  });
  bool more = static_cast<std::int64_t>(items.size()) > limit;
  if (more) items.resize(static_cast<std::size_t>(limit));

  std::vector<Event> events;
  events.reserve(items.size());
  for (AllEventsItem& item : items) events.push_back(std::move(item.event));
  events = fillingAddresses(connection, std::move(events));
  for (std::size_t i = 0; i < items.size(); ++i) items[i].event = std::move(events[i]);

  std::int64_t total = 0;
  std::size_t kept = 0;
  for (const AllEventsItem& item : items) {
    total += eventBytes(item.event) + byteLength(item.agentId) + byteLength(item.projectId) +
             (item.title ? byteLength(*item.title) : 0);
    if (total > maxPageBytes && kept > 0) break;
    ++kept;
  }
  if (kept < items.size()) {
    items.resize(kept);
    more = true;
  }
  if (more && !items.empty()) {
    const Event& last = items.back().event;
    page.nextCursor = AllEventsCursor{last.ts, last.id, AllEventsCursor::fingerprintOf(request), last.runId}.text();
  }
  page.items = std::move(items);
  return page;
}

}  // namespace nimbar::storage

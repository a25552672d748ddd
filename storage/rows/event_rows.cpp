#include "storage/rows/event_rows.h"

#include "kit/unicode/utf8.h"
#include "storage/db/database_value.h"
#include "storage/rows/stored_column.h"

namespace nimbar::storage {
namespace {

// Each byte that is not part of a valid sequence becomes one U+FFFD.
std::string validUTF8(std::string_view text) {
  std::string out;
  while (true) {
    const auto bad = unicode::firstInvalidUTF8(text);
    if (!bad) break;
    out.append(text.substr(0, *bad));
    unicode::appendUTF8(out, U'\uFFFD');
    text.remove_prefix(*bad + 1);
  }
  out.append(text);
  return out;
}

bool isValid(std::string_view text) { return unicode::isValidUTF8(text); }

}  // namespace

Event readEvent(const Row& row) {
  Event e;
  e.runId = StoredColumn::runId(row, "runId");
  e.id = row.int64("id");
  e.ts = row.int64("ts");
  e.endTs = row.optionalInt64("endTs");
  e.kind = StoredColumn::raw<EventKind>(row, "kind");
  e.source = StoredColumn::raw<EventSource>(row, "source");
  e.trust = StoredColumn::raw<Trust>(row, "trust");
  e.parentId = row.optionalInt64("parentId");
  e.toolUseId = row.optionalText("toolUseId");
  e.summary = row.text("summary");
  e.status = StoredColumn::raw<EventStatus>(row, "status");
  e.attrs = StoredColumn::json<RecordJSON>(row, "attrs");
  e.blobs = StoredColumn::json<RecordJSON>(row, "blobs");
  e.prevHash = row.optionalText("prevHash");
  e.hash = row.optionalText("hash");
  return e;
}

void writeEvent(const Event& e, Columns& c) {
  c.put("runId", e.runId.rawValue())
      .put("id", e.id)
      .put("ts", e.ts)
      .put("endTs", e.endTs)
      .put("kind", enumText(e.kind))
      .put("source", enumText(e.source))
      .put("trust", enumText(e.trust))
      .put("parentId", e.parentId)
      .put("toolUseId", e.toolUseId)
      .put("summary", isValid(e.summary) ? e.summary : validUTF8(e.summary))
      .put("status", enumText(e.status))
      .put("attrs", StoredColumn::json(e.attrs, "attrs"))
      .put("blobs", StoredColumn::json(e.blobs, "blobs"))
      .put("prevHash", e.prevHash)
      .put("hash", e.hash);
}

std::string storableSummary(std::string_view text) {
  return Event::truncatedSummary(isValid(text) ? std::string(text) : validUTF8(text));
}

void insertEvent(Connection& connection, const Event& event, const std::optional<std::string>& searchContent) {
  Columns columns;
  writeEvent(event, columns);
  Arguments row;
  row.values.reserve(columns.entries().size());
  for (const auto& entry : columns.entries()) row.values.push_back(entry.second);
  connection.execute(
      "INSERT INTO events (runId, id, ts, endTs, kind, source, trust, parentId, toolUseId, summary, status, attrs, "
      "blobs, prevHash, hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      row);
  std::string_view content = searchContent ? std::string_view(*searchContent) : std::string_view();
  std::string repaired;
  if (!isValid(content)) content = repaired = validUTF8(content);
  connection.execute("INSERT INTO events_fts (runId, eventId, summary, content) VALUES (?, ?, ?, ?)",
                     event.runId.rawValue(), event.id, std::get<std::string>(*columns.find("summary")), content);
}

std::vector<Event> searchEvents(Connection& connection, std::string_view text, const std::optional<RunID>& runId,
                                std::int64_t limit) {
  // One quoted phrase: FTS5 operators, column filters and stars typed by the user stay words.
  std::string phrase = "\"";
  for (char ch : text) {
    phrase.push_back(ch);
    if (ch == '"') phrase.push_back('"');
  }
  phrase.push_back('"');
  std::string sql =
      "SELECT events.* FROM events_fts\n"
      "JOIN events ON events.runId = events_fts.runId AND events.id = events_fts.eventId\n"
      "WHERE events_fts MATCH ?";
  Arguments arguments;
  arguments.add(phrase);
  if (runId) {
    sql += " AND events_fts.runId = ?";
    arguments.add(runId->rawValue());
  }
  sql += " ORDER BY events.runId, events.id LIMIT ?";
  arguments.add(limit);
  return connection.query(sql, arguments).all(readEvent);
}

}  // namespace nimbar::storage

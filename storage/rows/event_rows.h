// The stored form of Event (table events, key runId and id), the event writer that adds the
// event's full-text row in the same write access, and the search over those rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/activity/event.h"
#include "storage/db/connection.h"

namespace nimbar::storage {

Event readEvent(const Row& row);
void writeEvent(const Event& event, Columns& columns);
inline constexpr RecordMapping<Event> eventRows{"events", &readEvent, &writeEvent};

// A summary as the event log should hand it to insertEvent: bytes that are not UTF-8 replaced by
// U+FFFD first, then cut to Event::maxSummaryScalars scalars, so the stored text, SQLite's
// length(), the search row and the JSON all count the same characters.
std::string storableSummary(std::string_view text);

// Inserts the event (its id given by the caller) and its events_fts row, inside the caller's write
// access. A summary or search text that is not UTF-8 is stored with U+FFFD in place of the bad
// bytes. A duplicate key or a value outside the table's checks fails with the constraint error.
void insertEvent(Connection& connection, const Event& event, const std::optional<std::string>& searchContent);

// Events whose summary or search text holds `text` as one phrase (FTS5 syntax in it is searched as
// words), optionally of one run, ordered by run id and event number, at most `limit`.
std::vector<Event> searchEvents(Connection& connection, std::string_view text, const std::optional<RunID>& runId,
                                std::int64_t limit = 100);

}  // namespace nimbar::storage

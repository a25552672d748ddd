// Host notices: records the daemon keeps in a run's history as events of kind `system` from
// `host.vm` with trust `host`, whose attribute object holds the record's fields and a "note" that
// names the record type. Shared by the Mac copy change notice and the port forward state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/activity/event.h"
#include "kit/codec/record_json.h"

namespace nimbar::hostnotice {

// The notice's event: id 0 for the event log to number, no end, parent, tool use, blobs or chain.
Event event(const RunID& runId, std::int64_t ts, std::string summary, EventStatus status, RecordJSON attrs);

// The attribute object of `event` when it is a host notice whose "note" is `note`; else nullptr.
const RecordJSON* attributes(const Event& event, std::string_view note);

// The member `key` of `attrs` when it is a string (`string`) or an int (`integer`); else nothing.
// No case converts: a whole double is no integer.
std::optional<std::string> string(const RecordJSON& attrs, std::string_view key);
std::optional<std::int64_t> integer(const RecordJSON& attrs, std::string_view key);

// A C0 or C1 control, a line or paragraph separator, or a format character other than the
// zero-width joiner and non-joiner; bytes that are not UTF-8 count as control.
bool hasControl(std::string_view text);

}  // namespace nimbar::hostnotice

#include "kit/activity/host_notice.h"

#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

namespace nimbar::hostnotice {

Event event(const RunID& runId, std::int64_t ts, std::string summary, EventStatus status, RecordJSON attrs) {
  Event e;
  e.runId = runId;
  e.id = 0;
  e.ts = ts;
  e.kind = EventKind::system;
  e.source = EventSource::hostVM;
  e.trust = Trust::host;
  e.summary = std::move(summary);
  e.status = status;
  e.attrs = std::move(attrs);
  return e;
}

const RecordJSON* attributes(const Event& event, std::string_view note) {
  if (event.kind != EventKind::system || event.source != EventSource::hostVM || event.trust != Trust::host) return nullptr;
  if (!event.attrs || event.attrs->asObject() == nullptr) return nullptr;
  const auto* value = event.attrs->member("note");
  if (value == nullptr || value->asString() == nullptr || *value->asString() != note) return nullptr;
  return &*event.attrs;
}

std::optional<std::string> string(const RecordJSON& attrs, std::string_view key) {
  const auto* value = attrs.member(key);
  if (value == nullptr || value->asString() == nullptr) return std::nullopt;
  return *value->asString();
}

std::optional<std::int64_t> integer(const RecordJSON& attrs, std::string_view key) {
  const auto* value = attrs.member(key);
  if (value == nullptr || value->asInt() == nullptr) return std::nullopt;
  return *value->asInt();
}

bool hasControl(std::string_view text) { return unicode::hasControl(text); }

}  // namespace nimbar::hostnotice

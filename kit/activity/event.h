// The Event: one entry of a run's history (a turn, a tool call, a network exchange, a file
// version, a state move, a notice...). Producers make events with id 0; the event log numbers
// them per run from 1 and cuts their summaries when it appends them. `prevHash` and `hash` are the
// links of a per-run hash chain that the record carries, compares and stores, and never computes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/activity/event_kind.h"
#include "kit/codec/record_json.h"
#include "kit/activity/request_class.h"
#include "kit/codec/record.h"
#include "kit/foundation/identifiers.h"

namespace nimbar {

struct Event {
  static constexpr std::size_t maxSummaryScalars = 200;

  RunID runId;
  std::int64_t id = 0;
  std::int64_t ts = 0;  // microseconds since 1970
  std::optional<std::int64_t> endTs;
  EventKind kind = EventKind::system;
  EventSource source = EventSource::hostVM;
  Trust trust = Trust::host;
  std::optional<std::int64_t> parentId;
  std::optional<std::string> toolUseId;
  std::string summary;
  EventStatus status = EventStatus::ok;
  std::optional<RecordJSON> attrs;
  std::optional<RecordJSON> blobs;
  std::optional<std::string> prevHash;
  std::optional<std::string> hash;

  // The first 200 Unicode scalars of `text`, without any marker.
  static std::string truncatedSummary(std::string_view text);

  // The request class of a context event; nothing for any other event or a missing or unknown
  // "requestClass" attribute.
  std::optional<RequestClass> requestClass() const;
  // The MCP server use of a context event; empty when it has none or the attribute is malformed
  // or does not add up to "mcpToolDefsBytes".
  std::vector<MCPServerUse> mcpServers() const;

  bool operator==(const Event&) const = default;
};

constexpr auto recordOf(std::type_identity<Event>) {
  return codec::record<Event>(codec::kPlainRules,
                              codec::field("attrs", &Event::attrs),
                              codec::field("blobs", &Event::blobs),
                              codec::field("endTs", &Event::endTs),
                              codec::field("hash", &Event::hash),
                              codec::field("id", &Event::id),
                              codec::field("kind", &Event::kind),
                              codec::field("parentId", &Event::parentId),
                              codec::field("prevHash", &Event::prevHash),
                              codec::field("runId", &Event::runId),
                              codec::field("source", &Event::source),
                              codec::field("status", &Event::status),
                              codec::field("summary", &Event::summary),
                              codec::field("toolUseId", &Event::toolUseId),
                              codec::field("trust", &Event::trust),
                              codec::field("ts", &Event::ts));
}

}  // namespace nimbar

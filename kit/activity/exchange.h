// One HTTP request a run's VM sent through its gateway, with its answer or refusal: method, host,
// path, status, sizes, timing, the gateway's decision and the content hashes of the stored
// request and answer bodies. Its fields are, name for name, the columns of the `exchanges` table;
// `connectionId` names the Connection of the same run that carried it. The record checks nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "kit/codec/record_json.h"
#include "kit/codec/record.h"
#include "kit/foundation/identifiers.h"

namespace nimbar {

struct Exchange {
  RunID runId;
  std::int64_t id = 0;
  std::int64_t connectionId = 0;
  std::int64_t ts = 0;
  std::string method;
  std::string host;
  std::string path;
  std::optional<std::int64_t> status;
  std::int64_t bytesUp = 0;
  std::int64_t bytesDown = 0;
  std::optional<std::int64_t> durationMs;
  std::optional<std::string> ruleId;
  bool blocked = false;
  std::optional<std::string> reason;
  std::optional<std::string> requestBlob;   // SHA-256 hex of the stored request body
  std::optional<std::string> responseBlob;  // SHA-256 hex of the stored answer body
  std::optional<RecordJSON> timings;
  std::optional<RecordJSON> tls;

  bool operator==(const Exchange&) const = default;
};

constexpr auto recordOf(std::type_identity<Exchange>) {
  using R = Exchange;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("blocked", &R::blocked),
                          codec::field("bytesDown", &R::bytesDown),
                          codec::field("bytesUp", &R::bytesUp),
                          codec::field("connectionId", &R::connectionId),
                          codec::field("durationMs", &R::durationMs),
                          codec::field("host", &R::host),
                          codec::field("id", &R::id),
                          codec::field("method", &R::method),
                          codec::field("path", &R::path),
                          codec::field("reason", &R::reason),
                          codec::field("requestBlob", &R::requestBlob),
                          codec::field("responseBlob", &R::responseBlob),
                          codec::field("ruleId", &R::ruleId),
                          codec::field("runId", &R::runId),
                          codec::field("status", &R::status),
                          codec::field("timings", &R::timings),
                          codec::field("tls", &R::tls),
                          codec::field("ts", &R::ts));
}

}  // namespace nimbar
